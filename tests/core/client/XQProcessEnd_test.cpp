// The library at the very end of a process: what a worker thread or an at-exit function of the
// host's does after every static object of the library has ended still finds what it reads.
// Freed memory read there may pass unseen in a plain build, so the peer runs under valgrind
// when it is installed (sanitizer builds see it themselves).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQHttpRequestMonitor.h"
#include "protocol/Meta.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestPeerProcess.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeerWait = 30s;
constexpr auto kCheckedPeerWait = 180s;   // under valgrind
constexpr int kMemoryCheckerFound = 9;    // valgrind's exit code when it saw an error
constexpr int kLateRequestNeverEnded = 5;
constexpr char kCaseVariable[] = "XQ_PROCESS_END_CASE";
constexpr char kUrlVariable[] = "XQ_PROCESS_END_URL";

enum class EndCase {
  // exit() while a REST request of a worker thread is held by the server until every static
  // object of the library has ended; it then ends and tells the failure monitor.
  kRequestEndingAfterTheStaticsEnded,
  // An at-exit function of the host's, registered before the library made its first message id,
  // makes another id (as a send does, or a worker unpacking a history page or combined message).
  kIdMadeAfterTheStaticsEnded,
};

struct ProcessEndCase {
  const char* name;
  EndCase what;
};

std::string peerEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void peerEvent(const char* text) {
  std::printf("PEER-EVENT %s\n", text);
  std::fflush(stdout);
}

// The host's first at-exit function, registered while the program loads (before the library's
// own static objects are made), so it runs after every one of them has ended: it tells the test
// and ends the process with what the case's step there answers.
std::function<int()>* gAfterTheStatics = nullptr;  // never freed
void endAfterTheStatics() {
  if (gAfterTheStatics == nullptr) return;
  peerEvent("statics ended");
  std::_Exit((*gAfterTheStatics)());
}
struct RegistersFirst {
  RegistersFirst() { std::atexit(endAfterTheStatics); }
} gRegistersFirst;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// valgrind's path when it is on the PATH and this build has no sanitizer of its own; else empty.
std::string memoryChecker() {
  if (kSanitized) return "";
  const std::string path = peerEnv("PATH");
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::filesystem::path candidate = std::filesystem::path(path.substr(start, end - start)) / "valgrind";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

TEST(XQProcessEndPeer, DISABLED_EndsTheProcess) {
  const EndCase what = static_cast<EndCase>(std::stoi(peerEnv(kCaseVariable)));
  if (what == EndCase::kRequestEndingAfterTheStaticsEnded) {
    // The failure monitor a session makes, and a request on a thread the process end does not
    // wait for.
    std::atomic_store(&XQHttpRequest::gHttpRequestMonitorPtr,
                      std::shared_ptr<XQHttpRequestMonitorInterface>(std::make_shared<XQHttpRequestMonitor>()));
    auto* ended = new std::atomic<bool>(false);  // never freed
    std::thread([url = peerEnv(kUrlVariable), ended] {
      XQHttpRequest request(url, XQVector<std::string>(), XQMap<std::string, XQAttributeValue>(), 60);
      std::string reply;
      request.perform(reply);
      ended->store(true);
    }).detach();
    gAfterTheStatics = new std::function<int()>([ended] {
      const auto deadline = std::chrono::steady_clock::now() + kCheckedPeerWait;
      while (!ended->load()) {
        if (std::chrono::steady_clock::now() > deadline) return kLateRequestNeverEnded;
        std::this_thread::sleep_for(20ms);
      }
      return 0;
    });
  } else {
    protocol::Meta first(protocol::Meta::CHAT);  // the library's first id, after the host's start-up
    gAfterTheStatics = new std::function<int()>([] {
      protocol::Meta late(protocol::Meta::CHAT);
      return late.metaId() != 0 ? 0 : 6;
    });
  }
  peerEvent("exiting");
  std::exit(0);
}

class XQProcessEndTest : public ::testing::TestWithParam<ProcessEndCase> {};

TEST_P(XQProcessEndTest, EndsWithExitCodeZero) {
  TestHttpServer server;
  server.setResponder([](const TestHttpRequest&) {
    auto held = reply(500, R"({"error":"late"})");
    held.holdUntil = "late";
    return held;
  });
  std::string program = xqtest::TestPeerProcess::selfPath();
  std::vector<std::string> args = {"--gtest_filter=XQProcessEndPeer.DISABLED_EndsTheProcess",
                                   "--gtest_also_run_disabled_tests"};
  const std::string checker = memoryChecker();
  if (!checker.empty()) {
    // Only reads and writes of memory not (or no longer) the program's count: the test framework
    // prints its parameters' padding bytes.
    args.insert(args.begin(), {"--quiet", "--undef-value-errors=no",
                               "--error-exitcode=" + std::to_string(kMemoryCheckerFound), program});
    program = checker;
  }
  const auto wait = checker.empty() ? std::chrono::seconds(kPeerWait) : kCheckedPeerWait;
  xqtest::TestPeerProcess peer(program, args,
                               {{kCaseVariable, std::to_string(static_cast<int>(GetParam().what))},
                                {kUrlVariable, server.url("/late")}});
  ASSERT_TRUE(peer.waitForLine("PEER-EVENT statics ended", wait).has_value()) << peer.output();
  server.release("late");
  const std::optional<int> code = peer.wait(wait);
  ASSERT_TRUE(code.has_value()) << peer.output();
  EXPECT_EQ(*code, 0) << peer.output();
}

INSTANTIATE_TEST_SUITE_P(Hosts, XQProcessEndTest,
                         ::testing::Values(ProcessEndCase{"RequestEndingAfterTheStaticsEnded",
                                                          EndCase::kRequestEndingAfterTheStaticsEnded},
                                           ProcessEndCase{"IdMadeAfterTheStaticsEnded", EndCase::kIdMadeAfterTheStaticsEnded}),
                         [](const ::testing::TestParamInfo<ProcessEndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tenvik::test
