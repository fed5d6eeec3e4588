// The reading of an HTTP proxy's answer to CONNECT: judged once its header block is complete
// however its bytes were cut, and the bytes after it left for the tunnel.
#include "transport/proxy/http_connect_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaro::transport::test {
namespace {

using Result = HttpConnectAnswer::Result;

// One answer fed in pieces. The result, byte count and status describe the state after the final
// Feed; each chunk before it must leave the answer incomplete, so a case with two chunks also
// shows that nothing is judged early.
struct AnswerCase {
  const char* name;
  std::vector<std::string> chunks;
  Result last_result;
  // Counted from the start of the last chunk, not of the whole answer. In EndMarkerAcrossChunks it
  // is 1, the line feed that completes the blank line, and the "ab" after it belongs to the
  // tunnel.
  size_t last_answer_bytes;  // of the last chunk
  uint32_t status;
};

class HttpConnectAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(HttpConnectAnswerTest, AnswerIsJudgedWhenItsHeaderBlockIsComplete) {
  const AnswerCase& c = GetParam();
  HttpConnectAnswer answer;
  Result result = Result::kIncomplete;
  size_t answer_bytes = 0;
  // Every Feed gets the same answer_bytes, so the value checked after the loop is the one for the
  // final chunk.
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    result = answer.Feed(c.chunks[i].data(), c.chunks[i].size(), &answer_bytes);
    if (i + 1 < c.chunks.size()) {
      EXPECT_EQ(result, Result::kIncomplete) << "chunk " << i;
    }
  }
  EXPECT_EQ(result, c.last_result);
  EXPECT_EQ(answer_bytes, c.last_answer_bytes);
  // The status stays 0 until the header block ends: StatusOnlySoFar has a full "200" line and
  // still expects 0. It is also 0 when the refused bytes are not HTTP.
  EXPECT_EQ(answer.status(), c.status);
  EXPECT_EQ(answer.finished(), result != Result::kIncomplete);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpConnectAnswerTest,
    ::testing::Values(
        AnswerCase{"WholeWithTunnelBytes", {"HTTP/1.1 200 Connection established\r\n\r\nxyz"}, Result::kTunnelOpen, 39, 200},
        AnswerCase{"CutInsideTheStatusLine", {"HTTP/1", ".1 200 OK\r\nVia: p\r\n\r\n"}, Result::kTunnelOpen, 21, 200},
        AnswerCase{"EndMarkerAcrossChunks", {"HTTP/1.1 200 OK\r\n\r", "\nab"}, Result::kTunnelOpen, 1, 200},
        AnswerCase{"StatusOnlySoFar", {"HTTP/1.1 200 OK\r\n"}, Result::kIncomplete, 17, 0},
        AnswerCase{"ProxyAuthentication",
                   {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 2\r\n\r\nno"},
                   Result::kRefused, 67, 407},
        AnswerCase{"NotHttp", {"SSH-2.0-OpenSSH\r\n\r\n"}, Result::kRefused, 19, 0},
        // Complete messages by their own headers: what follows is the tunnel's, not a second answer.
        AnswerCase{"ZeroLengthWithTunnelBytes", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n\x16\x03\x01"},
                   Result::kTunnelOpen, 38, 200},
        AnswerCase{"ChunkedWithTunnelBytes", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz"},
                   Result::kTunnelOpen, 47, 200}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(HttpConnectAnswerLimitTest, EndlessHeaderIsRefused) {
  HttpConnectAnswer answer;
  const std::string line = "HTTP/1.1 200 OK\r\n";
  EXPECT_EQ(answer.Feed(line.data(), line.size(), nullptr), Result::kIncomplete);
  // The 17 bytes of the status line were fed before, so a filler as long as the limit exceeds it
  // by 17 while the header block is still open.
  const std::string filler(HttpConnectAnswer::kMaxHeaderSize, 'x');
  EXPECT_EQ(answer.Feed(filler.data(), filler.size(), nullptr), Result::kRefused);
}

TEST(HttpConnectAnswerLimitTest, ClearStartsANewAnswer) {
  HttpConnectAnswer answer;
  const std::string refusal = "HTTP/1.1 403 Forbidden\r\n\r\n";
  EXPECT_EQ(answer.Feed(refusal.data(), refusal.size(), nullptr), Result::kRefused);
  // After Clear the 403 no longer counts: the same object reads the next header block from its
  // first byte.
  answer.Clear();
  EXPECT_FALSE(answer.finished());
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  EXPECT_EQ(answer.Feed(ok.data(), ok.size(), nullptr), Result::kTunnelOpen);
}

}  // namespace
}  // namespace quaro::transport::test
