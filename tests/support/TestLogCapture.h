#pragma once
// Collects the SDK log's lines for tests through a log callback (header only, so that the test
// support library needs none of the core). take() writes a marker line and waits for it, so it
// returns every line written before the call.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XQLog.h"
#include "foundation/XQLogCallbackInterface.h"

namespace tenvik::test {

class TestLogCapture : public XQLogCallbackInterface {
 public:
  // Starts capturing; lines written before (still on their way) are dropped.
  TestLogCapture() {
    XQLog::getInstance(0)->addLogCallback(this);
    take();
  }
  ~TestLogCapture() override { XQLog::getInstance(0)->removeLogCallback(this); }
  TestLogCapture(const TestLogCapture&) = delete;
  TestLogCapture& operator=(const TestLogCapture&) = delete;

  void onLogCallback(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(line);
    mArrived.notify_all();
  }

  // The lines logged since the last call (the marker excluded), in order. Lines that other
  // threads log after the marker are kept for the next call.
  std::vector<std::string> take() {
    const std::string marker = "test log capture marker " + std::to_string(++mMarkers);
    XQLog::getInstance(0)->getErrorLogStream() << marker;
    std::unique_lock<std::mutex> lock(mMutex);
    auto markerLine = [&] {
      return std::find_if(mLines.begin(), mLines.end(),
                          [&](const std::string& line) { return line.find(marker) != std::string::npos; });
    };
    mArrived.wait_for(lock, std::chrono::seconds(10), [&] { return markerLine() != mLines.end(); });
    const auto found = markerLine();
    std::vector<std::string> lines(mLines.begin(), found);
    mLines.erase(mLines.begin(), found == mLines.end() ? found : found + 1);
    return lines;
  }
  // The lines of take() joined, one per line.
  std::string text() {
    std::string all;
    for (const auto& line : take()) all += line + "\n";
    return all;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<std::string> mLines;
  int mMarkers = 0;
};

}  // namespace tenvik::test
