#pragma once
// The threads of the test process, by name, for tests that check a component joins what it started.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quarochat::test {

// The names of the process's threads, one per thread, sorted.
inline std::vector<std::string> processThreadNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The process's threads once they are |expected| again, or as they are after ten seconds. A thread
// that was joined may still be listed for a moment, and a loopback server's connection threads end
// on their own after the client closed its sockets.
inline std::vector<std::string> threadsOnceSettledAt(const std::vector<std::string>& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto names = processThreadNames();
  while (names != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    names = processThreadNames();
  }
  return names;
}

}  // namespace quarochat::test
