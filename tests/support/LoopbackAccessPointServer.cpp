/*
 * Turns incoming bytes into decoded requests, asks a script for each reply and sends it once its
 * delay has passed, all in one poll loop on one thread. The constructor binds the sockets and
 * starts that thread last; the destructor wakes it through a pipe and joins it before the sockets
 * are closed. UDP datagrams go straight to the request handler, while TCP and TLS bytes gather per
 * connection until a whole packet is there. Replies wait in a list that later rounds empty. While
 * the thread runs, it alone touches the sockets and connections; the script and the recorded
 * requests are shared under a mutex.
 */
#include "tests/support/LoopbackAccessPointServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>

namespace xq::test {

namespace {

using Clock = std::chrono::steady_clock;

// Little-endian writer of the access-point packet format.
class Writer {
 public:
  // Two bytes are held back for the length, which Finish() fills in and which counts itself. An
  // answer with empty strings and no detail comes to 46 bytes, so it begins 2e 00.
  Writer() : bytes_(2, '\0') {}
  void U8(uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Le(v, 2); }
  void U32(uint32_t v) { Le(v, 4); }
  void U64(uint64_t v) { Le(v, 8); }
  void Text(const std::string& text) {
    U16(static_cast<uint16_t>(text.size()));
    bytes_ += text;
  }
  // Writes the total length into the first two bytes and returns the packet.
  std::string Finish() {
    const size_t n = bytes_.size();
    bytes_[0] = static_cast<char>(n & 0xff);
    bytes_[1] = static_cast<char>((n >> 8) & 0xff);
    return bytes_;
  }

 private:
  // Appends the |n| low bytes of |v|, lowest first: 258 written with n = 2 gives 02 01.
  void Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  std::string bytes_;
};

// Little-endian reader that fails (and stays failed) on any read past the end.
class Reader {
 public:
  // Keeps a reference, not a copy, so the string must outlive the reader.
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  // A read past the end gives 0 and clears ok_, after which every later read gives 0 or empty
  // text. Decoders can therefore read several fields in a row and test ok() once at the end.
  uint64_t Le(int n) {
    if (!ok_ || pos_ + static_cast<size_t>(n) > bytes_.size()) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    // The cast through uint8_t matters where char is signed: a byte such as 0x88 would otherwise
    // be sign-extended and set all the higher bits of the result.
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
    pos_ += static_cast<size_t>(n);
    return v;
  }
  // A 16-bit byte count comes first, then that many raw bytes, which may include zeros. The count
  // is checked against what is left before anything is copied.
  std::string Text() {
    const size_t n = Le(2);
    if (!ok_ || pos_ + n > bytes_.size()) {
      ok_ = false;
      return {};
    }
    std::string text = bytes_.substr(pos_, n);
    pos_ += n;
    return text;
  }
  bool ok() const { return ok_; }

 private:
  const std::string& bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Candidate loopback addresses start from the process id, so that test processes running side
// by side begin their search at different places.
uint32_t NextCandidate() {
  // Unsigned wrap-around is harmless here, since only remainders of the value are used. The
  // counter is atomic, so servers built on several threads of one process still get different
  // candidates.
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(::getpid()) * 104729u};
  const uint32_t n = counter.fetch_add(1);
  // Gives 127.b.c.d in host byte order, with b in 128..191, c in 0..255 and d in 1..254, so a last
  // byte of 0 or 255 does not occur. For example, n = 300 gives c = 1 and d = 47, that is
  // 127.128.1.47.
  const uint32_t b = 128 + (n / (254 * 256)) % 64;
  const uint32_t c = (n / 254) % 256;
  const uint32_t d = 1 + n % 254;
  return (127u << 24) | (b << 16) | (c << 8) | d;
}

// Accepts a numeric IPv4 address, then tries IPv6; anything else, host names included, gives
// false. |port| is in host byte order, and |length| is set only on success.
bool MakeAddress(const std::string& ip, uint16_t port, sockaddr_storage* out, socklen_t* length) {
  std::memset(out, 0, sizeof(*out));
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Binds a socket of |type| to |ip|:|port| (0: any free port); returns the socket and the port.
int BindSocket(const std::string& ip, int type, uint16_t* port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!MakeAddress(ip, *port, &address, &length)) return -1;
  // Non-blocking mode is required: Serve() reads each socket until it would block, and a blocking
  // one would hang the whole loop there.
  const int fd = ::socket(address.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // getsockname comes last because a port of 0 gets its real number only from bind. A failure in
  // any of the steps closes the socket, so the caller never has to clean up after -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return fd;
}

}  // namespace

struct LoopbackAccessPointServer::Impl {
  // Copying one copies the raw handles and destroying one frees nothing, so the copy in
  // |connections| is the owner and must go through Close() before it is erased.
  struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaking = false;
    std::string link;
    std::string input;
  };
  // A reply waiting for its time. It names its connection by id and not by pointer, so the
  // connection may go away in the meantime and the reply is then simply discarded.
  struct Pending {
    Clock::time_point due;
    bool udp = false;
    sockaddr_storage to{};
    socklen_t to_length = 0;
    int connection = 0;
    std::string bytes;
    bool close = false;
  };

  int udp_fd = -1;
  int tcp_fd = -1;
  int tls_fd = -1;
  int stop_pipe[2] = {-1, -1};
  SSL_CTX* ssl_context = nullptr;
  // Starts at 1 because 0 stands for UDP in Serve(). Ids are not handed out again, so a late reply
  // cannot reach a newer connection.
  int next_connection = 1;
  std::map<int, Connection> connections;
  std::list<Pending> pending;

  ~Impl() {
    for (auto& [id, connection] : connections) Close(connection);
    for (int fd : {udp_fd, tcp_fd, tls_fd, stop_pipe[0], stop_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (ssl_context != nullptr) SSL_CTX_free(ssl_context);
  }

  // SSL_free does not close a descriptor given with SSL_set_fd, so both steps are needed.
  // Resetting the fields makes a second call do nothing.
  static void Close(Connection& connection) {
    if (connection.ssl != nullptr) {
      SSL_free(connection.ssl);
      connection.ssl = nullptr;
    }
    if (connection.fd >= 0) ::close(connection.fd);
    connection.fd = -1;
  }

  // Reads one certificate and its private key from PEM text. On failure the context stays in
  // |ssl_context| for the destructor to free.
  bool MakeTlsContext(const std::string& certificate_pem, const std::string& key_pem) {
    ssl_context = SSL_CTX_new(TLS_server_method());
    if (ssl_context == nullptr) return false;
    BIO* cert_bio = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    // The certificate goes in first, so that OpenSSL can refuse a key that does not belong to it.
    // The context takes its own references, which is why both objects are freed below in either
    // case; freeing null is allowed.
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ssl_context, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ssl_context, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
  }

  // Writes all of |bytes| to |connection|; false when the connection failed.
  static bool WriteAll(Connection& connection, const std::string& bytes) {
    // A retry passes the same pointer and length as the attempt that would have blocked, as
    // SSL_write demands by default; |written| moves only after bytes were accepted.
    size_t written = 0;
    while (written < bytes.size()) {
      const int n =
          connection.ssl != nullptr
              ? SSL_write(connection.ssl, bytes.data() + written, static_cast<int>(bytes.size() - written))
              : static_cast<int>(::send(connection.fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL));
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      const bool again = connection.ssl != nullptr ? (SSL_get_error(connection.ssl, n) == SSL_ERROR_WANT_WRITE ||
                                                      SSL_get_error(connection.ssl, n) == SSL_ERROR_WANT_READ)
                                                   : (errno == EAGAIN || errno == EWOULDBLOCK);
      if (!again) return false;
      pollfd pfd{connection.fd, POLLOUT, 0};
      ::poll(&pfd, 1, 100);
    }
    return true;
  }
};

LoopbackAccessPointServer::LoopbackAccessPointServer(Options options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // Returning here leaves ok_ false and no thread running, which the destructor copes with.
  if (options_.tls && !impl_->MakeTlsContext(options_.certificatePem, options_.keyPem)) return;
  // All wanted sockets must bind on one address. With a fixed port, one that is taken on the first
  // candidate may still be free on the next, so the whole set is closed and tried again elsewhere,
  // up to 256 times.
  for (int attempt = 0; attempt < 256 && !ok_; ++attempt) {
    std::string ip = options_.ip;
    if (ip.empty()) {
      in_addr candidate{htonl(NextCandidate())};
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &candidate, text, sizeof(text));
      ip = text;
    }
    uint16_t udp_port = options_.udpPort;
    uint16_t tcp_port = options_.tcpPort;
    uint16_t tls_port = options_.tlsPort;
    const int udp_fd = options_.udp ? BindSocket(ip, SOCK_DGRAM, &udp_port) : -1;
    const int tcp_fd = options_.tcp ? BindSocket(ip, SOCK_STREAM, &tcp_port) : -1;
    const int tls_fd = options_.tls ? BindSocket(ip, SOCK_STREAM, &tls_port) : -1;
    const bool bound =
        (!options_.udp || udp_fd >= 0) && (!options_.tcp || tcp_fd >= 0) && (!options_.tls || tls_fd >= 0);
    if (!bound) {
      for (int fd : {udp_fd, tcp_fd, tls_fd}) {
        if (fd >= 0) ::close(fd);
      }
      if (!options_.ip.empty()) return;  // a given address is not retried
      continue;
    }
    impl_->udp_fd = udp_fd;
    impl_->tcp_fd = tcp_fd;
    impl_->tls_fd = tls_fd;
    ip_ = ip;
    udp_port_ = udp_port;
    tcp_port_ = tcp_port;
    tls_port_ = tls_port;
    ok_ = true;
  }
  if (!ok_ || ::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) {
    ok_ = false;
    return;
  }
  // Started last, because Serve() uses the sockets, the pipe and the TLS context without a lock
  // and they must all be in place by then.
  thread_ = std::thread([this] { Serve(); });
}

LoopbackAccessPointServer::~LoopbackAccessPointServer() {
  if (thread_.joinable()) {
    // The loop may be in a poll without a time limit, so a byte in the pipe is what wakes it.
    // Replies still waiting at that point are not sent.
    const char stop = 1;
    (void)!::write(impl_->stop_pipe[1], &stop, 1);
    thread_.join();
  }
}

// Takes effect with the next request handled; one already being answered keeps the copy of the
// script it took.
void LoopbackAccessPointServer::SetScript(Script script) {
  std::lock_guard<std::mutex> guard(lock_);
  script_ = std::move(script);
}

std::vector<LoopbackAccessPointServer::Request> LoopbackAccessPointServer::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

bool LoopbackAccessPointServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  // Counts all requests since the start, as the list is never cleared. A test waiting for a second
  // batch must add the size of the first.
  return arrived_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
}

std::string LoopbackAccessPointServer::EncodeAnswer(const Answer& answer, uint64_t op_id) {
  Writer out;
  out.U16(0);
  out.U16(answer.packetUri);
  // An opId set in the answer, even 0, replaces the request's own, which lets a script answer with
  // an id that does not match.
  out.U64(answer.opId.value_or(op_id));
  out.U32(answer.serviceId);
  out.U64(answer.auxValue1);
  out.U64(answer.auxValue2);
  out.U32(answer.code);
  out.Text(answer.wanIpBytes);
  out.U16(static_cast<uint16_t>(answer.detail.size()));
  for (const auto& [key, value] : answer.detail) {
    out.U32(key);
    out.Text(value);
  }
  out.U16(answer.uri);
  out.Text(answer.payload);
  return out.Finish();
}

// |out| should be fresh: questions are appended to it, and after a false return it may be partly
// filled.
bool LoopbackAccessPointServer::DecodeRequest(const std::string& packet, Request* out) {
  Reader in(packet);
  const uint64_t length = in.Le(2);
  const uint64_t server_type = in.Le(2);
  const uint64_t uri = in.Le(2);
  // The length field must match the packet exactly, so a cut datagram or one with extra bytes is
  // refused.
  if (!in.ok() || length != packet.size() || server_type != 0 || uri != 88) return false;
  out->requesterId = in.Text();
  out->opId = in.Le(8);
  out->connectTs = in.Le(8);
  out->applicationId = in.Text();
  in.Text();  // extra bytes
  const uint64_t details = in.Le(2);
  // Testing ok() in the loop stops a large count in a short packet from running on after the data
  // has ended.
  for (uint64_t i = 0; i < details && in.ok(); ++i) {
    in.Le(4);
    in.Text();
  }
  const uint64_t bodies = in.Le(2);
  for (uint64_t i = 0; i < bodies && in.ok(); ++i) {
    Question question;
    question.uri = static_cast<uint16_t>(in.Le(2));
    question.payload = in.Text();
    out->questions.push_back(std::move(question));
  }
  return in.ok();
}

// The payload carries its own length, server type and uri, apart from those of the packet around
// it. As in DecodeRequest, |out| should be fresh and may be partly filled on failure.
bool LoopbackAccessPointServer::DecodeEdgeQuestion(const std::string& payload, EdgeQuestion* out) {
  Reader in(payload);
  const uint64_t length = in.Le(2);
  const uint64_t server_type = in.Le(2);
  out->uri = static_cast<uint16_t>(in.Le(2));
  if (!in.ok() || length != payload.size() || server_type != 0 || (out->uri != 12 && out->uri != 20)) return false;
  const uint64_t ids = in.Le(2);
  for (uint64_t i = 0; i < ids && in.ok(); ++i) out->serviceIds.push_back(static_cast<uint32_t>(in.Le(4)));
  // The position of this value depends on the uri: right after the service ids for 20, at the very
  // end for 12. Reading it in the wrong place would shift every field after it.
  if (out->uri == 20) out->requestValue = static_cast<uint32_t>(in.Le(4));
  out->token = in.Text();
  out->requestId = in.Text();
  if (out->uri == 20) {
    const uint64_t servers = in.Le(2);
    for (uint64_t i = 0; i < servers && in.ok(); ++i) {
      std::string raw = in.Text();
      const uint16_t port = static_cast<uint16_t>(in.Le(2));
      out->servers.emplace_back(std::move(raw), port);
    }
  }
  const uint64_t details = in.Le(2);
  for (uint64_t i = 0; i < details && in.ok(); ++i) {
    const uint32_t key = static_cast<uint32_t>(in.Le(4));
    out->detail[key] = in.Text();
  }
  if (out->uri == 12) out->requestValue = static_cast<uint32_t>(in.Le(4));
  return in.ok();
}

std::string LoopbackAccessPointServer::EncodeEdgeAllocationAnswer(
    const std::vector<std::pair<std::string, uint16_t>>& servers, const std::string& ticket,
    const std::map<uint32_t, std::string>& detail) {
  Writer out;
  out.U16(0);  // server type
  out.U16(2);  // uri
  out.U32(0);  // value1
  out.U32(0);  // value2
  out.Text("");
  out.U8(0);
  out.Text(ticket);
  out.U16(static_cast<uint16_t>(servers.size()));
  for (const auto& [ip, port] : servers) {
    unsigned char raw[16] = {};
    if (::inet_pton(AF_INET, ip.c_str(), raw) == 1) {
      out.Text(std::string(reinterpret_cast<char*>(raw), 4));
    } else if (::inet_pton(AF_INET6, ip.c_str(), raw) == 1) {
      out.Text(std::string(reinterpret_cast<char*>(raw), 16));
    } else {
      out.Text("");
    }
    out.U16(port);
  }
  out.U16(static_cast<uint16_t>(detail.size()));
  for (const auto& [key, value] : detail) {
    out.U32(key);
    out.Text(value);
  }
  return out.Finish();
}

std::string LoopbackAccessPointServer::EncodeTicketRenewalAnswer(const std::string& ticket) {
  Writer out;
  out.U16(0);   // server type
  out.U16(11);  // uri
  out.U32(0);   // value
  out.Text(ticket);
  out.U16(0);  // no detail
  return out.Finish();
}

// Each round polls, sends the replies that are due, reads UDP, accepts new connections and then
// reads the existing ones. A reply made while reading therefore goes out in a later round, even
// with no delay.
void LoopbackAccessPointServer::Serve() {
  Impl& impl = *impl_;
  auto schedule = [&](Impl::Pending pending) { impl.pending.push_back(std::move(pending)); };

  // Records |packet| and schedules the script's reply to it on |connection| (0: over UDP to |to|).
  auto handle = [&](const std::string& packet, const std::string& link, int connection, const sockaddr_storage* to,
                    socklen_t to_length) {
    Request request;
    if (!DecodeRequest(packet, &request)) return;
    request.link = link;
    Script script;
    {
      // The script is copied and then run without the lock, so it may call requests() or
      // SetScript() on this server. Waiters are notified before it runs, so WaitForRequests can
      // return before the reply exists.
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(request);
      script = script_;
    }
    arrived_.notify_all();
    Reply reply;
    if (script) {
      reply = script(request);
    } else {
      Answer echo;
      if (!request.questions.empty()) {
        echo.uri = request.questions.front().uri;
        echo.payload = request.questions.front().payload;
      }
      reply = Reply::With(echo);
    }
    if (reply.kind == Reply::Kind::kSilent) return;
    Impl::Pending base;
    base.due = Clock::now() + reply.delay;
    base.udp = connection == 0;
    if (to != nullptr) {
      base.to = *to;
      base.to_length = to_length;
    }
    base.connection = connection;
    if (reply.kind == Reply::Kind::kClose) {
      base.close = true;
      schedule(base);
      return;
    }
    // Each answer becomes a packet of its own. They share one due time and keep their order in the
    // list; a reply with no answers sends nothing.
    for (const Answer& answer : reply.answers) {
      Impl::Pending pending = base;
      pending.bytes = EncodeAnswer(answer, request.opId);
      schedule(std::move(pending));
    }
  };

  // An unknown id is ignored, since a connection can be dropped twice in one round: by consume for
  // a bad length, then again because the peer closed it.
  auto drop = [&](int id) {
    auto it = impl.connections.find(id);
    if (it == impl.connections.end()) return;
    Impl::Close(it->second);
    impl.connections.erase(it);
  };

  // Cuts whole packets from the connection's input; garbage closes the connection.
  auto consume = [&](int id) {
    for (;;) {
      auto it = impl.connections.find(id);
      if (it == impl.connections.end()) return;
      std::string& input = it->second.input;
      if (input.size() < 2) return;
      const size_t length = static_cast<uint8_t>(input[0]) | (static_cast<size_t>(static_cast<uint8_t>(input[1])) << 8);
      // Six bytes hold the length, server type and uri. A length of 0 must not get past this
      // point, as it would remove nothing from the input and loop forever. After the drop, |input|
      // refers to freed memory, hence the return.
      if (length < 6) {
        drop(id);
        return;
      }
      // The rest of the packet has yet to arrive; what is here stays in |input| for the next read.
      if (input.size() < length) return;
      const std::string packet = input.substr(0, length);
      input.erase(0, length);
      handle(packet, it->second.link, id, nullptr, 0);
    }
  };

  for (;;) {
    // Built anew each round in a fixed order: stop pipe, UDP, TCP, TLS, then connections as listed
    // in |ids|. The code after the poll walks the results in the same order.
    std::vector<pollfd> fds;
    fds.push_back({impl.stop_pipe[0], POLLIN, 0});
    if (impl.udp_fd >= 0) fds.push_back({impl.udp_fd, POLLIN, 0});
    if (impl.tcp_fd >= 0) fds.push_back({impl.tcp_fd, POLLIN, 0});
    if (impl.tls_fd >= 0) fds.push_back({impl.tls_fd, POLLIN, 0});
    std::vector<int> ids;
    for (const auto& [id, connection] : impl.connections) {
      fds.push_back({connection.fd, POLLIN, 0});
      ids.push_back(id);
    }
    int timeout_ms = -1;
    for (const Impl::Pending& pending : impl.pending) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending.due - Clock::now()).count();
      // The cast cuts off part of a millisecond, so one is added: 2.7 ms left gives 3. Without it
      // the loop would wake early and spin with a timeout of 0 until the reply was due.
      const int ms = wait < 0 ? 0 : static_cast<int>(wait) + 1;
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;

    // Replies that are due, in the order they were scheduled.
    const auto now = Clock::now();
    // Delays differ, so the list is not sorted by due time and has to be walked to the end.
    for (auto it = impl.pending.begin(); it != impl.pending.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      if (it->udp) {
        ::sendto(impl.udp_fd, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&it->to),
                 it->to_length);
      } else if (auto connection = impl.connections.find(it->connection); connection != impl.connections.end()) {
        if (it->close || !Impl::WriteAll(connection->second, it->bytes)) drop(it->connection);
      }
      it = impl.pending.erase(it);
    }

    // Slot 0 is the stop pipe. Every open socket must advance the index whether it has events or
    // not, or the later results would be read for the wrong socket.
    size_t index = 1;
    if (impl.udp_fd >= 0 && (fds[index++].revents & POLLIN) != 0) {
      // A datagram longer than the buffer is cut, and DecodeRequest then refuses it because its
      // length field no longer matches.
      char buffer[2048];
      sockaddr_storage from{};
      socklen_t from_length = sizeof(from);
      for (;;) {
        const ssize_t n =
            ::recvfrom(impl.udp_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n <= 0) break;
        handle(std::string(buffer, static_cast<size_t>(n)), "udp", 0, &from, from_length);
        // recvfrom overwrites the length with the size of the sender's address, so it is restored
        // to the full size before the next call.
        from_length = sizeof(from);
      }
    }
    for (int listener : {impl.tcp_fd, impl.tls_fd}) {
      if (listener < 0) continue;
      if ((fds[index++].revents & POLLIN) == 0) continue;
      // Takes one connection per listener and round; poll reports the listener again while others
      // wait.
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      Impl::Connection connection;
      connection.fd = fd;
      connection.link = listener == impl.tls_fd ? "tls" : "tcp";
      if (listener == impl.tls_fd) {
        connection.ssl = SSL_new(impl.ssl_context);
        SSL_set_fd(connection.ssl, fd);
        SSL_set_accept_state(connection.ssl);
        connection.handshaking = true;
      }
      // The new connection has no slot in |fds| yet and is not in |ids|, so it is first read in
      // the next round.
      impl.connections[impl.next_connection++] = connection;
    }
    for (int id : ids) {
      const short revents = fds[index++].revents;
      if (revents == 0) continue;
      auto it = impl.connections.find(id);
      if (it == impl.connections.end()) continue;
      Impl::Connection& connection = it->second;
      if (connection.handshaking) {
        const int rc = SSL_do_handshake(connection.ssl);
        // A finished handshake goes on to the read below, so data that came along with its last
        // bytes is taken in the same round.
        if (rc == 1) {
          connection.handshaking = false;
        } else {
          const int error = SSL_get_error(connection.ssl, rc);
          if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) drop(id);
          // SSL_get_error also looks at the thread's error queue, which all connections share
          // here. Entries left behind could make a later call on another connection report a
          // failure.
          ERR_clear_error();
          continue;
        }
      }
      bool closed = false;
      char buffer[4096];
      // Reads until the socket would block. This matters for TLS, where decrypted bytes can remain
      // inside the SSL object and poll would not report them.
      for (;;) {
        const int n = connection.ssl != nullptr ? SSL_read(connection.ssl, buffer, sizeof(buffer))
                                                : static_cast<int>(::recv(connection.fd, buffer, sizeof(buffer), 0));
        if (n > 0) {
          connection.input.append(buffer, static_cast<size_t>(n));
          continue;
        }
        if (connection.ssl != nullptr) {
          const int error = SSL_get_error(connection.ssl, n);
          closed = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
          ERR_clear_error();
        } else {
          closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
        break;
      }
      // Runs before the drop so that whole packets sent just ahead of a close are still recorded;
      // their replies then find no connection. It may itself drop the connection, so |connection|
      // must not be used after it.
      consume(id);
      if (closed) drop(id);
    }
  }
}

}  // namespace xq::test
