// The resident memory of a logged-in client through 100,000 messages, measured as a host sees
// it (VmRSS and VmHWM of /proc/self/status), each road in a child process of this program so its
// peak is its own; the loopback chat service runs in the parent.
//   import:  100,000 texts into one conversation through importMessages, batches of 1,000;
//   receive: 100,000 texts pushed by the loopback chat server, taken in as a client takes them;
//   fresh:   a new start on the database the import left, logged in, conversation list loaded.
// Each prints the RSS after initializeSDKWithOptions, logged in and idle, at the peak, and after
// the run (3 s later, after malloc_trim), and whether "after" stays within the page cache of the
// store's two connections plus 10 MB of the idle figure.
//   bench_QuaroChatStoreMemory --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messagebody.pb.h"
#include "plexo.pb.h"
#include "quarochat/QuaroChat.h"
#include "src/store/XQDatabase.h"
#include "tests/support/LoopbackChatService.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 100000;
constexpr int kBatch = 1000;
constexpr double kSlackMb = 10.0;
// The child's road and where it reports; unset in the parent.
constexpr char kRoadVariable[] = "XQ_STORE_MEMORY_ROAD";
constexpr char kWorkVariable[] = "XQ_STORE_MEMORY_WORK";
constexpr char kPortVariable[] = "XQ_STORE_MEMORY_CHAT_PORT";
constexpr char kRestVariable[] = "XQ_STORE_MEMORY_REST";
constexpr char kReadyFile[] = "/ready";
constexpr char kReportFile[] = "/report";
// How long a child may take to be logged in and idle: 1,200 polls 50 ms apart.
constexpr int kReadyPolls = 1200;
constexpr auto kReadyPoll = 50ms;

// A field of /proc/self/status in MB ("VmRSS", "VmHWM"); -1 when absent.
double statusMb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string benchText(int i) {
  return "message number " + std::to_string(10000000 + i) + " of the conversation about nothing in particular";
}

// Counts the messages the chat manager hands to the host.
class ReceiveCounter : public quarochat::QuaroChatManagerDelegate {
 public:
  void messagesDidReceive(const MessageList& messages) override { received += static_cast<int>(messages.size()); }
  std::atomic<int> received{0};
};

// ---- The child ----------------------------------------------------------------------------------

// The figures a child reports, in MB.
struct Figures {
  double init = 0;
  double idle = 0;
  double peak = 0;
  double after = 0;
};

int runChild(const std::string& road) {
  const std::string work = std::getenv(kWorkVariable);
  auto client = std::make_unique<quarochat::QuaroChatClient>();
  const auto refused = client->initializeSDKWithOptions(quarochat::QuaroChatOptions::optionsWithAppkey("org#app")
                                                            .setWorkPath(work + "/client")
                                                            .setEnableDnsConfig(false)
                                                            .setChatServer("127.0.0.1")
                                                            .setChatPort(std::atoi(std::getenv(kPortVariable)))
                                                            .setRestServer(std::getenv(kRestVariable))
                                                            .setUsingHttpsOnly(false)
                                                            .setIsAutoLogin(false));
  if (refused) return 2;
  Figures figures;
  figures.init = statusMb("VmRSS");
  const std::string user = road == "receive" ? "alice" : "bench";
  if (!client->loginWithUsername(user, "password").hasValue()) return 3;
  auto manager = client->chatManager().value();
  auto counter = std::make_shared<ReceiveCounter>();
  manager->addDelegate(counter);
  if (road == "fresh") manager->getAllConversations();
  std::this_thread::sleep_for(1s);
  malloc_trim(0);
  figures.idle = statusMb("VmRSS");
  resetPeak();
  std::ofstream(work + kReadyFile) << "ready";

  if (road == "import") {
    for (int first = 0; first < kMessages; first += kBatch) {
      quarochat::IQuaroChatManager::MessageList batch;
      for (int i = first; i < first + kBatch; ++i) {
        auto message = quarochat::QuaroChatMessage::initWithConversationID(
            "bob", "bob", user, quarochat::QuaroChatTextMessageBody::initWithText(benchText(i)), {});
        message->setMessageId(std::to_string(10000000 + i));
        message->setDirection(quarochat::QuaroChatMessageDirection::Receive);
        message->setTimestamp(1700000000000LL + i);
        batch.push_back(std::move(message));
      }
      if (manager->importMessages(batch)) return 4;
    }
  } else if (road == "receive") {
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    while (counter->received.load() < kMessages && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    if (counter->received.load() < kMessages) return 5;
  }
  figures.peak = statusMb("VmHWM");
  std::this_thread::sleep_for(3s);
  malloc_trim(0);
  figures.after = statusMb("VmRSS");
  std::ofstream(work + kReportFile) << figures.init << " " << figures.idle << " " << figures.peak << " "
                                    << figures.after;
  if (client->logout(false)) return 6;
  client->shutdown();
  return 0;
}

// The child's one benchmark, registered only in a child that a benchmark below starts: it runs
// its road and ends the process with the road's exit code.
void BM_MemoryChild(benchmark::State& state) {
  for (auto _ : state) {
  }
  std::fflush(stdout);
  std::_Exit(runChild(std::getenv(kRoadVariable)));
}
[[maybe_unused]] const bool kChildRegistered = std::getenv(kRoadVariable) != nullptr &&
                              benchmark::RegisterBenchmark("BM_MemoryChild", BM_MemoryChild)->Iterations(1) != nullptr;

// ---- The parent ---------------------------------------------------------------------------------

// The loopback service and the work folder that the children of one benchmark share.
class MemoryBenchWorld {
 public:
  MemoryBenchWorld() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarochat_store_memory_XXXXXX").string();
    work = mkdtemp(pattern.data());
    service.addUser("bench", "password");
    service.addUser("alice", "password");
    service.addUser("bob", "password");
    if (!service.start()) std::abort();
  }
  ~MemoryBenchWorld() {
    service.stop();
    std::error_code error;
    std::filesystem::remove_all(work, error);
  }

  // Starts the child of |road| and waits until it is logged in and idle; its pid, or -1 with the
  // failure reported to |state| when it could not start or never got ready (a child still running
  // then is killed and reaped).
  pid_t start(benchmark::State& state, const std::string& road) {
    const pid_t child = spawnAndAwaitReady(road);
    if (child < 0) state.SkipWithError(("the " + road + " child did not start").c_str());
    return child;
  }
  // Waits for the end of |child|, the child of |road|, and reads its figures into |figures|;
  // false with the failure reported to |state| when it failed.
  bool finish(benchmark::State& state, const std::string& road, pid_t child, Figures& figures) {
    const int code = exitOf(child, figures);
    if (code != 0) state.SkipWithError(("the " + road + " child failed: " + std::to_string(code)).c_str());
    return code == 0;
  }

  std::string work;
  tenvik::test::LoopbackChatService service;

 private:
  pid_t spawnAndAwaitReady(const std::string& road) {
    std::filesystem::remove(work + kReadyFile);
    std::filesystem::remove(work + kReportFile);
    std::vector<std::string> environment{std::string(kRoadVariable) + "=" + road,
                                         std::string(kWorkVariable) + "=" + work,
                                         std::string(kPortVariable) + "=" + std::to_string(service.chatPort()),
                                         std::string(kRestVariable) + "=" + service.restUrl()};
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--benchmark_filter=BM_MemoryChild";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    for (int i = 0; i < kReadyPolls; ++i) {
      if (std::filesystem::exists(work + kReadyFile)) return child;
      if (waitpid(child, nullptr, WNOHANG) == child) return -1;  // ended, and reaped
      std::this_thread::sleep_for(kReadyPoll);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
  }
  // Waits for the child's end and reads its figures; the exit code of a failed child.
  int exitOf(pid_t child, Figures& figures) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
    std::ifstream in(work + kReportFile);
    return in >> figures.init >> figures.idle >> figures.peak >> figures.after ? 0 : -2;
  }
};

// A text message from bob to alice as the server routes it.
tenvik::pb::Meta pushedText(int i) {
  tenvik::pb::MessageBody body;
  body.set_type(tenvik::pb::MessageBody::CHAT);
  body.mutable_from()->set_name("bob");
  body.mutable_to()->set_name("alice");
  auto* content = body.add_contents();
  content->set_type(tenvik::pb::MessageBody::Content::TEXT);
  content->set_text(benchText(i));
  tenvik::pb::Meta meta;
  meta.set_id(static_cast<uint64_t>(50000000 + i));
  meta.set_timestamp(static_cast<uint64_t>(1700000000000LL + i));
  meta.set_ns(tenvik::pb::Meta::CHAT);
  meta.mutable_from()->set_name("bob");
  meta.mutable_from()->set_app_key("org#app");
  meta.mutable_from()->set_domain("tenvik.chat");
  meta.mutable_to()->set_name("alice");
  meta.mutable_to()->set_app_key("org#app");
  meta.mutable_to()->set_domain("tenvik.chat");
  meta.set_payload(body.SerializeAsString());
  return meta;
}

void report(benchmark::State& state, const char* road, const Figures& figures) {
  // Both connections of the store may fill their page cache.
  const double budget = 2.0 * tenvik::XQDatabase::kDefaultPageCacheKiB / 1024.0;
  state.counters["init_MB"] = figures.init;
  state.counters["idle_MB"] = figures.idle;
  state.counters["peak_MB"] = figures.peak;
  state.counters["after_MB"] = figures.after;
  state.counters["cache_budget_MB"] = budget;
  state.counters["within_budget"] = figures.after <= figures.idle + budget + kSlackMb ? 1 : 0;
  std::printf("[ memory ] %-8s init %.1f MB, logged in idle %.1f MB, peak %.1f MB, after %.1f MB (limit %.1f MB)\n",
              road, figures.init, figures.idle, figures.peak, figures.after,
              figures.idle + budget + kSlackMb);
}

// 100,000 imports, then a fresh start on the database they made.
void BM_ImportThenFreshStart(benchmark::State& state) {
  MemoryBenchWorld world;
  for (auto _ : state) {
    Figures imported;
    const pid_t child = world.start(state, "import");
    if (child < 0 || !world.finish(state, "import", child, imported)) break;
    report(state, "import", imported);
    Figures fresh;
    const pid_t again = world.start(state, "fresh");
    if (again < 0 || !world.finish(state, "fresh", again, fresh)) break;
    state.counters["fresh_idle_MB"] = fresh.idle;
    std::printf("[ memory ] fresh start on that database, logged in, conversations loaded: %.1f MB\n", fresh.idle);
  }
}
BENCHMARK(BM_ImportThenFreshStart)->Iterations(1)->Unit(benchmark::kSecond);

// 100,000 texts pushed by the loopback chat server to a logged-in client.
void BM_Receive(benchmark::State& state) {
  MemoryBenchWorld world;
  for (auto _ : state) {
    Figures received;
    const pid_t child = world.start(state, "receive");
    if (child < 0) break;
    // Pushed in steps of a batch, each once the server's queue for alice has emptied, so the
    // parent holds no more than one batch at a time. A client that stops taking them ends the
    // pushing; the child then reports its failure.
    for (int first = 0; first < kMessages; first += kBatch) {
      for (int i = first; i < first + kBatch; ++i) world.service.chat().deliver("alice", pushedText(i));
      if (!world.service.chat().waitUntil([&] { return world.service.chat().queuedCount("alice") == 0; }, 60s)) {
        break;
      }
    }
    if (!world.finish(state, "receive", child, received)) break;
    report(state, "receive", received);
  }
}
BENCHMARK(BM_Receive)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
