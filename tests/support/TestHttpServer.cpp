/*
 * Runs a scriptable HTTP or HTTPS server on a libevent loop in its own thread, and builds replies,
 * certificate bytes and files for tests. Each request is copied into a record, shown to the
 * current responder, and then answered at once or parked until its timer fires or its name is
 * released. Test threads and the loop thread share the records, the responder and the hold
 * bookkeeping under one mutex; the parked replies need no lock because they stay on the loop
 * thread until it is joined. Teardown has a fixed order: stop the loop, join, free the HTTP layer,
 * then timers, base and TLS context.
 */
#include "tests/support/TestHttpServer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <list>
#include <memory>
#include <stdexcept>
#include <strings.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <zlib.h>

namespace tenvik::test {

// Compresses one reused block of zeros piece by piece, so the inflated size is never held in
// memory. For 2.5 MiB the outer loop takes 1 MiB, 1 MiB and 0.5 MiB. A size of 0 still makes one
// pass with Z_FINISH and yields a complete, empty gzip stream.
std::string gzipBomb(size_t inflatedBytes) {
  z_stream stream{};
  // windowBits 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  size_t left = inflatedBytes;
  int flush = Z_NO_FLUSH;
  do {
    const size_t take = std::min(left, zeros.size());
    left -= take;
    // Z_FINISH has to come with the last piece, because it makes deflate write the end of the
    // stream and the gzip trailer.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(take);
    // A completely filled buffer means deflate may hold more output, so it is called again until
    // it leaves room.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof(buffer);
      deflate(&stream, flush);
      out.append(buffer, sizeof(buffer) - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return out;
}

TestHttpReply gzipBombReply(size_t inflatedBytes) {
  return reply(200, gzipBomb(inflatedBytes), {{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}});
}

// A reply waiting for its delay. The connection's close callback clears |request| when the
// client goes away first, so the timer never answers a request that evhttp has freed.
struct TestHttpServer::PendingReply {
  TestHttpServer* server = nullptr;
  evhttp_request* request = nullptr;
  event* timer = nullptr;
  TestHttpReply reply;
};

namespace {

void initLibeventThreads() {
  // The static initialiser runs once even with several servers. It has to come before
  // event_base_new(), since a base made earlier gets no locks and could not be used from other
  // threads.
  static const int once = [] { return evthread_use_pthreads(); }();
  (void)once;
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The value of |attribute|="..." in a Content-Disposition line, or none.
std::optional<std::string> dispositionAttribute(const std::string& headers, const std::string& attribute) {
  // The leading "; " keeps a search for "name" from matching inside "filename".
  std::string key = "; " + attribute + "=\"";
  auto at = headers.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  auto end = headers.find('"', at);
  if (end == std::string::npos) return std::nullopt;
  return headers.substr(at, end - at);
}

// Searches a lowercased copy but cuts the value from the original text, so its case survives; both
// have the same offsets. Gives an empty string when no line has that name.
std::string headerLineValue(const std::string& headers, const std::string& name) {
  std::string needle = lower(name) + ": ";
  std::string low = lower(headers);
  size_t at = 0;
  while (at < low.size()) {
    size_t eol = low.find("\r\n", at);
    // The last line has no line break, because parts() cuts the block off before the blank line.
    if (eol == std::string::npos) eol = low.size();
    // Comparing at the start of a line only keeps a name that appears inside another header's
    // value from matching.
    if (low.compare(at, needle.size(), needle) == 0) {
      return headers.substr(at + needle.size(), eol - at - needle.size());
    }
    at = eol + 2;
  }
  return {};
}

const char* methodName(evhttp_cmd_type type) {
  switch (type) {
    case EVHTTP_REQ_GET: return "GET";
    case EVHTTP_REQ_POST: return "POST";
    case EVHTTP_REQ_HEAD: return "HEAD";
    case EVHTTP_REQ_PUT: return "PUT";
    case EVHTTP_REQ_DELETE: return "DELETE";
    case EVHTTP_REQ_OPTIONS: return "OPTIONS";
    case EVHTTP_REQ_TRACE: return "TRACE";
    case EVHTTP_REQ_CONNECT: return "CONNECT";
    case EVHTTP_REQ_PATCH: return "PATCH";
  }
  return "?";
}

// evhttp calls this for each incoming connection and attaches the accepted socket afterwards,
// hence the -1. BEV_OPT_CLOSE_ON_FREE ties the SSL object and the socket to the bufferevent's
// lifetime.
bufferevent* makeTlsBufferevent(event_base* base, void* context) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context));
  return bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
}

// Builds the context from PEM text; the caller owns the result. The first certificate becomes the
// leaf, and those after it are sent as the chain in the order they appear.
SSL_CTX* makeServerContext(const xq::test::TestCertificate& certificate, const std::string& chainPem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const std::string pem = certificate.cert_pem + chainPem;
  BIO* chain = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
  // The context holds its own reference to the leaf, so this one is dropped, also on failure;
  // X509_free accepts null.
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(ctx, extra);  // the context takes ownership
  }
  BIO_free(chain);
  BIO* keyBio = BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  // The certificate is set first, so OpenSSL also rejects a key that does not belong to it.
  ok = ok && key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  BIO_free(keyBio);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("test server: bad certificate");
  }
  return ctx;
}

// Shuts the socket of |connection| down both ways: the client sees the connection end at once.
void shutDownConnection(evhttp_connection* connection) {
  // Only shuts down and does not close: the descriptor still belongs to the bufferevent, which
  // closes it when freed.
  shutdown(bufferevent_getfd(evhttp_connection_get_bufferevent(connection)), SHUT_RDWR);
}

}  // namespace

std::optional<std::string> TestHttpRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

// Walks from delimiter to delimiter and is all or nothing: a break in the structure discards the
// parts already collected. With boundary "b", the body "--b\r\nH\r\n\r\nxy\r\n--b--\r\n" has its
// headers at 5, its data at 10 to 12, and the closing "--\r\n" at 17, which ends the 21 bytes.
std::vector<TestHttpPart> TestHttpRequest::parts() const {
  std::vector<TestHttpPart> out;
  std::string type = header("Content-Type").value_or("");
  auto at = type.find("boundary=");
  if (at == std::string::npos) return out;
  const std::string dash = "--" + type.substr(at + 9);
  if (body.compare(0, dash.size() + 2, dash + "\r\n") != 0) return {};
  size_t pos = dash.size() + 2;
  while (true) {
    size_t headersEnd = body.find("\r\n\r\n", pos);
    if (headersEnd == std::string::npos) return {};
    // The line break before a delimiter belongs to the delimiter, so it is searched for along with
    // it and stays out of the data.
    size_t dataEnd = body.find("\r\n" + dash, headersEnd + 4);
    if (dataEnd == std::string::npos) return {};
    TestHttpPart part;
    part.rawHeaders = body.substr(pos, headersEnd - pos);
    part.name = dispositionAttribute(part.rawHeaders, "name").value_or("");
    part.filename = dispositionAttribute(part.rawHeaders, "filename");
    part.contentType = headerLineValue(part.rawHeaders, "Content-Type");
    part.data = body.substr(headersEnd + 4, dataEnd - headersEnd - 4);
    out.push_back(std::move(part));
    pos = dataEnd + 2 + dash.size();
    // The closing delimiter must be the very end of the body; trailing bytes make the whole body
    // malformed.
    if (body.compare(pos, 4, "--\r\n") == 0 && pos + 4 == body.size()) return out;
    if (body.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
  }
}

TestHttpServer::TestHttpServer() { start(nullptr); }

TestHttpServer::TestHttpServer(const xq::test::TestCertificate& certificate, const std::string& chainPem) {
  // A bad certificate throws here, before a loop or thread exists.
  start(makeServerContext(certificate, chainPem));
}

std::string certificateDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return {};
  // With a null pointer i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  X509_free(cert);
  if (length <= 0) return {};
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

bool writeTestFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

void TestHttpServer::start(ssl_ctx_st* tls) {
  initLibeventThreads();
  tls_ = tls;
  https_ = tls != nullptr;
  // Set without the lock, as the server's thread does not exist yet.
  responder_ = [](const TestHttpRequest&) { return TestHttpReply{}; };
  base_ = event_base_new();
  http_ = evhttp_new(base_);
  // The set is widened because evhttp refuses OPTIONS and PATCH by default. TRACE and CONNECT stay
  // out, so evhttp rejects them without calling onRequest().
  evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD | EVHTTP_REQ_PUT |
                                        EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS | EVHTTP_REQ_PATCH);
  if (tls_) evhttp_set_bevcb(http_, makeTlsBufferevent, tls_);
  evhttp_set_gencb(http_, &TestHttpServer::onRequest, this);
  // Port 0 lets the kernel pick a free port, which getsockname() reads back below.
  evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http_, "127.0.0.1", 0);
  if (!bound) throw std::runtime_error("test server: cannot bind");
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  thread_ = std::thread([this] {
    // Writes to a client that went away must fail with EPIPE, not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
  });
  // A loop break asked for before the loop runs would be forgotten: return once it runs.
  std::promise<void> running;
  const timeval now{0, 0};
  // The promise lives on this stack frame, so the wait below also keeps it alive until the
  // callback has used it.
  event_base_once(
      base_, -1, EV_TIMEOUT, [](evutil_socket_t, short, void* promise) { static_cast<std::promise<void>*>(promise)->set_value(); },
      &running, &now);
  running.get_future().wait();
}

TestHttpServer::~TestHttpServer() {
  // Once the loop is broken and the thread joined, this thread alone touches pending_.
  event_base_loopbreak(base_);
  thread_.join();
  evhttp_free(http_);  // closes the connections; their close callbacks disarm pending replies
  // Timers belong to the base and must be freed before it. Replies still parked here are never
  // answered.
  for (auto& pending : pending_) event_free(pending->timer);
  pending_.clear();
  base_ = (event_base_free(base_), nullptr);
  if (tls_) SSL_CTX_free(tls_);
}


std::string TestHttpServer::url(const std::string& path, const std::string& host) const {
  return std::string(https_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

void TestHttpServer::setReply(const TestHttpReply& reply) {
  // The lambda keeps its own copy, so the caller's reply may go away.
  setResponder([reply](const TestHttpRequest&) { return reply; });
}

void TestHttpServer::setResponder(std::function<TestHttpReply(const TestHttpRequest&)> responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A request already being handled runs on its own copy of the previous responder; the change
  // applies from the next one.
  responder_ = std::move(responder);
}

void TestHttpServer::setRecordBodies(bool record) {
  std::lock_guard<std::mutex> lock(mutex_);
  recordBodies_ = record;
}

std::vector<TestHttpRequest> TestHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool TestHttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before the first wait, so requests that arrived earlier count too.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void TestHttpServer::onRequest(evhttp_request* request, void* self) {
  static_cast<TestHttpServer*>(self)->handle(request);
}

// Runs on the loop thread: copies the request, asks the responder, records, then answers or parks.
// Recording comes after the responder, so a responder that calls requests() does not see its own
// request, and before the reply, so waitForRequests() can succeed while the client still waits.
void TestHttpServer::handle(evhttp_request* request) {
  TestHttpRequest record;
  record.method = methodName(evhttp_request_get_command(request));
  record.uri = evhttp_request_get_uri(request);
  evkeyvalq* headers = evhttp_request_get_input_headers(request);
  for (evkeyval* header = headers->tqh_first; header; header = header->next.tqe_next) {
    record.headers.emplace_back(header->key, header->value);
  }
  evbuffer* input = evhttp_request_get_input_buffer(request);
  record.body.resize(evbuffer_get_length(input));
  evbuffer_copyout(input, record.body.data(), record.body.size());

  std::function<TestHttpReply(const TestHttpRequest&)> responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that it runs without the mutex: a responder may then call setReply() or requests()
    // without deadlock, and a concurrent setResponder() cannot destroy it mid-call.
    responder = responder_;
  }
  TestHttpReply reply = responder(record);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The responder has already seen the full body; swapping with a temporary gives the memory
    // back, which clear() need not do.
    if (!recordBodies_) std::string().swap(record.body);
    requests_.push_back(std::move(record));
  }
  arrived_.notify_all();

  bool held = false;
  if (!reply.holdUntil.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock that release() takes to add the name. Either the name is seen here,
    // or release() schedules its scan afterwards, and that scan runs on this thread once the reply
    // is in pending_.
    held = released_.count(reply.holdUntil) == 0;
    if (held) ++heldCounts_[reply.holdUntil];
  }
  if (held) arrived_.notify_all();
  // A name already released still leaves the reply its delay, whereas a held reply goes out on
  // release and ignores its delay.
  if (!held && reply.delay.count() <= 0) {
    answer(request, reply);
    return;
  }
  auto entry = std::make_unique<PendingReply>();
  PendingReply* raw = entry.get();
  raw->server = this;
  raw->request = request;
  raw->reply = reply;
  raw->timer = evtimer_new(
      base_,
      [](evutil_socket_t, short, void* arg) {
        auto* pendingReply = static_cast<PendingReply*>(arg);
        TestHttpServer* server = pendingReply->server;
        if (pendingReply->request) {
          // Cleared before answering, since the entry is destroyed below and a later close would
          // write into freed memory.
          evhttp_connection_set_closecb(evhttp_request_get_connection(pendingReply->request), nullptr, nullptr);
          server->answer(pendingReply->request, pendingReply->reply);
        }
        event_free(pendingReply->timer);
        // Destroys the entry, so this must stay last; the server pointer was copied out beforehand
        // for this use.
        server->pending_.remove_if([&](const auto& p) { return p.get() == pendingReply; });
      },
      raw);
  evhttp_connection_set_closecb(
      evhttp_request_get_connection(request),
      [](evhttp_connection*, void* arg) { static_cast<PendingReply*>(arg)->request = nullptr; }, raw);
  // A held reply's timer is not armed: release() makes it fire.
  if (!held) {
    // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
    timeval tv{static_cast<time_t>(reply.delay.count() / 1000),
               static_cast<suseconds_t>((reply.delay.count() % 1000) * 1000)};
    evtimer_add(raw->timer, &tv);
  }
  // Adding the entry after arming is fine: callbacks run on this same thread, after handle() has
  // returned.
  pending_.push_back(std::move(entry));
}

void TestHttpServer::release(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.insert(name);
  }
  // The held replies live on the server's thread: they are answered there.
  struct Release {
    TestHttpServer* server;
    std::string name;
  };
  const timeval now{0, 0};
  event_base_once(
      base_, -1, EV_TIMEOUT,
      [](evutil_socket_t, short, void* arg) {
        std::unique_ptr<Release> release(static_cast<Release*>(arg));
        for (const auto& pending : release->server->pending_) {
          // An armed timer belongs to a reply that came after an earlier release and is only
          // serving its delay, so it is left alone.
          if (pending->reply.holdUntil == release->name && !event_pending(pending->timer, EV_TIMEOUT, nullptr)) {
            // Only queues the timer's callback, so pending_ is not changed while this loop walks
            // it.
            event_active(pending->timer, EV_TIMEOUT, 1);
          }
        }
      },
      new Release{this, name}, &now);
}

bool TestHttpServer::waitForHeld(const std::string& name, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] {
    // The counts never go down, so replies since released or abandoned by their client still
    // count.
    const auto found = heldCounts_.find(name);
    return found != heldCounts_.end() && found->second >= count;
  });
}

void TestHttpServer::answer(evhttp_request* request, const TestHttpReply& reply) {
  if (reply.drop && reply.body.empty()) {
    shutDownConnection(evhttp_request_get_connection(request));
    return;
  }
  evkeyvalq* out = evhttp_request_get_output_headers(request);
  for (const auto& [name, value] : reply.headers) evhttp_add_header(out, name.c_str(), value.c_str());
  evbuffer* body = evbuffer_new();
  evbuffer_add(body, reply.body.data(), reply.body.size());
  if (reply.drop) {
    // The explicit length also keeps evhttp from switching to chunked encoding. A 100-byte body
    // announces 200 bytes, so the client sees a truncated reply.
    evhttp_add_header(out, "Content-Length", std::to_string(2 * reply.body.size()).c_str());
    evhttp_send_reply_start(request, reply.status, "Scripted");
    // Once the part is out: close the socket, then end the reply so evhttp frees the request.
    evhttp_send_reply_chunk_with_cb(
        request, body,
        [](evhttp_connection* connection, void* pending) {
          shutDownConnection(connection);
          evhttp_send_reply_end(static_cast<evhttp_request*>(pending));
        },
        request);
  } else {
    evhttp_send_reply(request, reply.status, "Scripted", body);
  }
  // Sending moves the bytes into the connection's own output, so only the emptied buffer is freed
  // here.
  evbuffer_free(body);
}

}  // namespace tenvik::test
