// Sustained throughput of the SDK log at level 0 with masking, beside writing the same formatted
// lines with plain fwrite, in lines per second. Each run ends with everything on disk: the log's
// figure includes its flush. "caller_ns" is the time the logging thread spent per line before
// the flush, showing that callers never wait for the disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/XQLog.h"

namespace {

constexpr int kLinesPerRun = 200000;

std::filesystem::path benchFolder() {
  static const std::filesystem::path folder = [] {
    auto path = std::filesystem::temp_directory_path() / "xq_log_bench";
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

void BM_SdkLogLevel0Masked(benchmark::State& state) {
  tenvik::XQLog* log = tenvik::XQLog::getInstance(tenvik::XQLog::kSdkLog);
  log->setLogLevel(tenvik::XQLog::XQLOG_LEVEL_ALL);
  log->setLogPath(benchFolder().string());
  log->flush();
  double callerSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLinesPerRun; ++i) {
      tenvik::XQLog::debug() << "XQSessionManager::reconnect deviceId: 1a2b3c4d5e6f7a8b9c0d"
                             << " setServer: 10.20.30.40:5222 attempt=" << i;
    }
    const auto ended = std::chrono::steady_clock::now();
    callerSeconds += std::chrono::duration<double>(ended - start).count();
    log->flush();
  }
  state.SetItemsProcessed(state.iterations() * kLinesPerRun);
  const double lines = static_cast<double>(state.iterations()) * kLinesPerRun;
  state.counters["caller_ns"] = benchmark::Counter(callerSeconds * 1e9 / lines);
}
BENCHMARK(BM_SdkLogLevel0Masked)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_PlainFwriteSameLines(benchmark::State& state) {
  const std::string path = (benchFolder() / "plain.log").string();
  FILE* file = std::fopen(path.c_str(), "w");
  for (auto _ : state) {
    for (int i = 0; i < kLinesPerRun; ++i) {
      std::string line = tenvik::XQLog::timePrefix(std::chrono::system_clock::now());
      char text[160];
      const int length = std::snprintf(
          text, sizeof(text),
          "XQSessionManager::reconnect deviceId: 1a2b3c4d5e6f7a8b9c0d setServer: 10.20.30.40:5222 "
          "attempt=%d\n",
          i);
      line.append(text, static_cast<size_t>(length));
      std::fwrite(line.data(), 1, line.size(), file);
    }
    std::fflush(file);
  }
  std::fclose(file);
  state.SetItemsProcessed(state.iterations() * kLinesPerRun);
}
BENCHMARK(BM_PlainFwriteSameLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
