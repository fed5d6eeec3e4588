// Attachment transfers on loopback: one 25 MB file posted whole to the loopback file store and
// fetched back with its share secret, by the core's REST request (what the chat manager's upload
// and download use) and, in the same run against the same server, by the curl tool; and the
// same file uploaded in parts by the upload manager, as the chat manager sends a file this
// large. Each benchmark reports its throughput as bytes_per_second; compare each SDK line with
// the curl line of the same direction.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQTimeUtil.h"
#include "foundation/XQVector.h"
#include "src/store/XQDatabase.h"
#include "src/upload/XQUploadManager.h"
#include "tests/core/support/ConfigTestSupport.h"
#include "tests/support/LoopbackFileStore.h"

namespace {

constexpr size_t kFileBytes = 25 * 1000 * 1000;
constexpr char kSecret[] = "bench-secret";

// The store, its server and the file on disk, shared by every benchmark of the run.
struct TransferBench {
  TransferBench() : store(storeOptions()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "xq_transfer_bench_XXXXXX").string();
    work = mkdtemp(pattern.data());
    tenvik::XQLog::getInstance(0)->setLogPath(work);
    tenvik::XQLog::getInstance(0)->setLogLevel(tenvik::XQLog::XQLOG_LEVEL_NO_DEBUG);
    std::string bytes(kFileBytes, '\0');
    std::mt19937 random(25);
    for (auto& byte : bytes) byte = static_cast<char>(random());
    file = work + "/payload.bin";
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    store.start();
    uuid = store.putFile(bytes, kSecret);
  }
  ~TransferBench() { std::filesystem::remove_all(work); }

  static tenvik::test::LoopbackFileStore::Options storeOptions() {
    tenvik::test::LoopbackFileStore::Options options;
    options.maxUploadedFiles = 1;
    return options;
  }

  std::string uploadUrl() const { return store.appUrl() + "/chatfiles"; }
  std::string downloadUrl() const { return store.appUrl() + "/chatfiles/" + uuid; }

  std::string work;
  std::string file;
  tenvik::test::LoopbackFileStore store;
  std::string uuid;
};

TransferBench& bench() {
  static TransferBench shared;
  return shared;
}

// Runs curl with |arguments|; false when it did not exit with 0.
bool runCurl(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string program = "curl";
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execvp("curl", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_UploadWhole_Sdk(benchmark::State& state) {
  TransferBench& b = bench();
  tenvik::XQVector<std::string> headers;
  headers.push_back("Authorization:Bearer bench-token");
  for (auto _ : state) {
    tenvik::XQHttpRequest request(b.uploadUrl(), headers, b.file, "payload.bin", 60);
    std::string response;
    if (request.upload(response) != 200) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}

void BM_UploadWhole_Curl(benchmark::State& state) {
  TransferBench& b = bench();
  for (auto _ : state) {
    if (!runCurl({"-s", "-f", "-o", "/dev/null", "-H", "Authorization: Bearer bench-token", "-H", "Expect:", "-F",
                  "file=@" + b.file + ";filename=payload.bin", b.uploadUrl()})) {
      state.SkipWithError("curl upload failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}

void BM_Download_Sdk(benchmark::State& state) {
  TransferBench& b = bench();
  tenvik::XQVector<std::string> headers;
  headers.push_back("Authorization:Bearer bench-token");
  headers.push_back(std::string("share-secret:") + kSecret);
  const std::string target = b.work + "/sdk-download.bin";
  for (auto _ : state) {
    tenvik::XQHttpRequest request(b.downloadUrl(), headers, target, 60);
    if (request.download([](double, double) {}) != 200) state.SkipWithError("download failed");
  }
  if (tenvik::XQPathUtil::fileSize(target) != static_cast<int64_t>(kFileBytes)) state.SkipWithError("wrong size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}

void BM_Download_Curl(benchmark::State& state) {
  TransferBench& b = bench();
  const std::string target = b.work + "/curl-download.bin";
  for (auto _ : state) {
    if (!runCurl({"-s", "-f", "-o", target, "-H", "Authorization: Bearer bench-token", "-H",
                  std::string("share-secret: ") + kSecret, b.downloadUrl()})) {
      state.SkipWithError("curl download failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}

// A configuration manager whose REST host is the store, with a valid token, an open store of
// user "u" and the upload manager the chat manager would own.
struct PartsSetup : tenvik::test::ConfigTest {
  void TestBody() override {}
  explicit PartsSetup(uint16_t port) {
    makeManager(makeOptions());
    applyConfig(R"({"plexo-im": {}, "rest": {"hosts": [{"ip": "127.0.0.1", "port": ")" + std::to_string(port) +
                R"(", "protocol": "http", "priority": "1"}]}})");
    manager->loginInfo().loginUser() = "u";
    manager->loginInfo().loginPassword() = "pw";
    tenvik::test::XQConfigManagerPeer::setToken(*manager, "bench-token", tenvik::XQTimeUtil::intTimestamp());
    database = std::make_shared<tenvik::XQDatabase>(manager->getPathUtil());
    database->setConfigManager(manager);
    opened = database->open("u", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false);
    uploads = std::make_shared<tenvik::XQUploadManager>(manager, database);
  }
  ~PartsSetup() override {
    uploads.reset();
    if (database) database->setConfigManager(nullptr);
  }
  std::shared_ptr<tenvik::XQDatabase> database;
  std::shared_ptr<tenvik::XQUploadManager> uploads;
  bool opened = false;
};

void BM_UploadInParts_Sdk(benchmark::State& state) {
  TransferBench& b = bench();
  PartsSetup setup(b.store.port());
  if (!setup.opened) state.SkipWithError("no store");
  auto complete = std::make_shared<tenvik::XQUploadTask::CompleteCallback>([](std::string&, std::string&) {});
  auto progress = std::make_shared<tenvik::XQUploadTask::ProgressCallback>([](int) {});
  for (auto _ : state) {
    const int result = setup.uploads->AddUploadTask(b.file, tenvik::XQUploadTypeMessageAttachment, nullptr, complete,
                                                    progress, nullptr);
    if (result != 1) state.SkipWithError("upload in parts failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}

// Anchor beside subject: each SDK line runs right after its curl line.
BENCHMARK(BM_UploadWhole_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UploadWhole_Sdk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UploadInParts_Sdk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Download_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Download_Sdk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
