#pragma once
// A loopback HTTP or HTTPS server for the REST tests: libevent's evhttp on an ephemeral port of
// 127.0.0.1, with an OpenSSL bufferevent for HTTPS. It records every request it receives and
// answers as the test scripts it: status, headers, body, a delay, or a dropped connection; the
// hostile answers (redirects, gzip bombs) have helpers of their own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/TestCertificates.h"

struct event_base;
struct evhttp;
struct evhttp_request;
struct ssl_ctx_st;

namespace tenvik::test {

using TestHttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body, as it arrived.
struct TestHttpPart {
  std::string rawHeaders;  // the part's header block, without the blank line after it
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;  // exactly as written, quotes included
  std::string data;
};

// One request as the server received it.
struct TestHttpRequest {
  std::string method;
  std::string uri;
  TestHttpHeaders headers;  // in arrival order, values as the parser left them
  std::string body;

  // The value of the first header named |name| (case-insensitive), or none.
  std::optional<std::string> header(const std::string& name) const;
  // The parts of a multipart body, split at the boundary named in "Content-Type"; empty when
  // the body is not a well-formed multipart body.
  std::vector<TestHttpPart> parts() const;
};

// How the server answers one request.
struct TestHttpReply {
  int status = 200;
  std::string body;
  TestHttpHeaders headers;
  std::chrono::milliseconds delay{0};  // answer only after this long
  // Close the connection instead of answering; with a body, first send the status line, a
  // "Content-Length" of twice the body's length and the body, so the reply is cut short.
  bool drop = false;
  // Non-empty: the reply waits until release() is called with this name (a delay the test ends).
  std::string holdUntil{};
};

// A reply of |status| with |body| and |headers|, answered at once.
inline TestHttpReply reply(int status, const std::string& body = std::string(), TestHttpHeaders headers = {}) {
  return TestHttpReply{status, body, std::move(headers), std::chrono::milliseconds(0), false};
}

// A reply that redirects with |status| (301, 302, 303, 307 or 308) to |location|.
inline TestHttpReply redirectTo(const std::string& location, int status = 302) {
  return reply(status, std::string(), {{"Location", location}});
}

// A gzip stream of |inflatedBytes| zero bytes, about a thousandth of that long: a hostile
// reply body (sent with "Content-Encoding: gzip", see gzipBombReply) that decompresses far
// beyond its size on the wire.
std::string gzipBomb(size_t inflatedBytes);
// A 200 reply whose body is gzipBomb(|inflatedBytes|), marked as gzip-encoded.
TestHttpReply gzipBombReply(size_t inflatedBytes);

// The DER form of the PEM certificate |pem| (what a pinned "*.cer" file holds); empty when
// |pem| holds no certificate.
std::string certificateDer(const std::string& pem);
// Writes |bytes| to the file at |path| (created or replaced); false when that fails.
bool writeTestFile(const std::string& path, const std::string& bytes);

class TestHttpServer {
 public:
  // Starts a plain HTTP server on an ephemeral port of 127.0.0.1, answering 200 with no body.
  TestHttpServer();
  // Starts an HTTPS server that presents |certificate|, followed by the certificates of
  // |chainPem| (intermediates, PEM).
  explicit TestHttpServer(const xq::test::TestCertificate& certificate, const std::string& chainPem = "");
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // The URL of |path| on this server, addressed by |host| ("127.0.0.1" or "localhost").
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

  // Answers every later request with |reply|.
  void setReply(const TestHttpReply& reply);
  // Answers every later request with what |responder| returns; it runs on the server's thread.
  void setResponder(std::function<TestHttpReply(const TestHttpRequest&)> responder);

  // With |record| false the requests kept for requests() lose their bodies (large transfers).
  void setRecordBodies(bool record);

  // The requests received so far, in arrival order.
  std::vector<TestHttpRequest> requests() const;
  // Waits up to |timeout| until at least |count| requests have arrived; false when they did not.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  // Answers the replies held under |name| and those that come under it later; any thread.
  void release(const std::string& name);
  // Waits up to |timeout| until at least |count| replies have been held under |name|.
  bool waitForHeld(const std::string& name, size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct PendingReply;
  void start(ssl_ctx_st* tls);
  void handle(evhttp_request* request);
  static void onRequest(evhttp_request* request, void* self);
  void answer(evhttp_request* request, const TestHttpReply& reply);

  event_base* base_ = nullptr;
  evhttp* http_ = nullptr;
  ssl_ctx_st* tls_ = nullptr;
  uint16_t port_ = 0;
  bool https_ = false;
  std::thread thread_;
  std::list<std::unique_ptr<PendingReply>> pending_;  // touched only on the server's thread

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<TestHttpRequest> requests_;
  std::function<TestHttpReply(const TestHttpRequest&)> responder_;
  bool recordBodies_ = true;
  std::map<std::string, size_t> heldCounts_;  // replies held so far, by the name they wait for
  std::set<std::string> released_;
};

}  // namespace tenvik::test
