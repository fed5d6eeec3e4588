// Requests to the loopback chat service's REST endpoints, handed in-process to its dispatcher:
// no method, path, query or body may crash a route, throw out of it or get an answer whose
// status no HTTP server sends.
//
// An input is a few requests, each a line "METHOD URI[ USER]", header lines "Name: value", an
// empty line and the body, one after the other with a line "~~~" between two requests. USER
// sends the request: alice, bob and carol carry a token the service issued them, any other name
// carries itself as its token. Every input meets a fresh service, so a finding replays alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/LoopbackChatService.h"

namespace {

constexpr std::string_view kBetweenRequests = "\n~~~\n";
constexpr size_t kMostRequests = 16;

// The requests of |text|, at most kMostRequests of them.
std::vector<std::string_view> requestTexts(std::string_view text) {
  std::vector<std::string_view> requests;
  while (requests.size() < kMostRequests) {
    const size_t end = text.find(kBetweenRequests);
    requests.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + kBetweenRequests.size());
  }
  return requests;
}

// The line of |text| up to its first newline, taken off |text|.
std::string_view takeLine(std::string_view& text) {
  const size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tenvik::test::LoopbackChatService service("org#app", tenvik::test::LoopbackChatService::RestServer::DispatchOnly);
  std::vector<std::pair<std::string, std::string>> tokens;
  for (const char* user : {"alice", "bob", "carol"}) {
    service.addUser(user, std::string(user) + "-password");
    tokens.emplace_back(user, service.issueToken(user));
  }
  for (std::string_view text : requestTexts(std::string_view(reinterpret_cast<const char*>(data), size))) {
    tenvik::test::TestHttpRequest request;
    const std::string_view first = takeLine(text);
    const size_t uriAt = first.find(' ');
    if (uriAt == std::string_view::npos) continue;
    request.method = std::string(first.substr(0, uriAt));
    const std::string_view rest = first.substr(uriAt + 1);
    const size_t userAt = rest.find(' ');
    request.uri = std::string(rest.substr(0, userAt));
    if (userAt != std::string_view::npos) {
      std::string token(rest.substr(userAt + 1));
      for (const auto& [user, issued] : tokens) {
        if (token == user) token = issued;
      }
      request.headers.emplace_back("Authorization", "Bearer " + token);
    }
    for (std::string_view line = takeLine(text); !line.empty(); line = takeLine(text)) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const size_t valueAt = line.find_first_not_of(' ', colon + 1);
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   valueAt == std::string_view::npos ? std::string() : std::string(line.substr(valueAt)));
    }
    request.body = std::string(text);
    const tenvik::test::TestHttpReply answer = service.dispatch(request);
    if (answer.status < 100 || answer.status > 599) __builtin_trap();
  }
  return 0;
}
