/*
 * Plays the chat service on the loopback interface so that tests can drive a client end to end.
 * One thread accepts sockets and each connection gets its own thread in serve, which cuts the byte
 * stream into frames and passes them to handleFrame; from there a frame goes to the login, unread
 * or sync handler. Replies and pushes from any thread go through send, which appends to the
 * connection's outbox and wakes its thread, so a single thread touches the socket. Accounts,
 * queues, histories and counters are shared under mutex_, while test callbacks are copied out and
 * run without it. Messages wait in queues per device: a recipient is sent a notice naming the
 * queue and then pulls its pages. Changes that tests wait for raise generation_ and signal
 * changed_, on which waitUntil sleeps.
 */
#include "tests/support/ChatTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "messagebody.pb.h"
#include "mucbody.pb.h"
#include "statisticsbody.pb.h"
#include "tests/support/LoopbackInput.h"
#include "tests/support/TestCertificates.h"

namespace tenvik::test {

// The state of one accepted socket, owned jointly by connections_ and by the thread that runs
// serve. The outbox is guarded by outLock and the login state by the server mutex; fd and ssl are
// read from and written to by the connection's thread alone, so the TLS calls need no lock.
struct ChatTestServer::Connection {
  int fd = -1;
  // A pipe whose read end sits in the poll of serve; a byte written to the other end tells the
  // thread that the outbox has something to send.
  int wake[2] = {-1, -1};
  SSL* ssl = nullptr;
  std::thread thread;
  // Separate from the server mutex, so that queuing bytes for one connection does not hold up the
  // rest of the server.
  std::mutex outLock;
  // Framed bytes in the order they are to go out. A frame is appended in one step under outLock,
  // so frames from several threads do not interleave.
  std::string outbox;
  bool closeRequested = false;
  // Written by the connection's thread under the server mutex.
  std::string user;
  // Empty until a login is accepted; from then on never empty, because handleLogin makes up a name
  // when neither the script nor the client gives one.
  std::string resource;
  bool loggedIn = false;
  pb::Provision device;  // the login's device: resource, device UUID and name
  // The 32-byte AES key taken from an encrypted login. While it is empty, send leaves frames in
  // plain form.
  std::string sessionKey;
  std::string pendingKey;
  // The last page of each queue, taken off the queue when it was sent and kept until this
  // connection sends another frame (the client is alive and read it): a connection that ends
  // first gives the page back, as the service keeps what no client has confirmed.
  std::map<std::string, std::vector<std::pair<uint64_t, pb::Meta>>> unconfirmedPages;
};

namespace {

// --- The server's own codec pieces: framing, Base64, zlib, AES-256-GCM, RSA unwrap. ---

std::string lengthPrefixed(const std::string& body) {
  // The length goes out most significant byte first: a body of 300 bytes is preceded by 00 00 01
  // 2C.
  const auto n = static_cast<uint32_t>(body.size());
  std::string out(4, '\0');
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + body;
}

// Needs at least four bytes in the buffer, which the frame loop in serve checks first. Reading
// through unsigned char keeps a byte such as 0x80 from being sign-extended and spoiling the higher
// bits.
uint32_t readLength(const std::string& buffer) {
  const auto* p = reinterpret_cast<const unsigned char*>(buffer.data());
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string toBase64(const std::string& bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte: 5 input bytes
  // give 4 * 2 + 1 = 9 bytes of room, and the resize below cuts the result to 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> fromBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these are taken off by hand: "TQ=="
  // decodes to n = 3 with pad = 2, which leaves one byte.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Inflates a complete zlib stream in 16 KiB steps. The loop stops once the output passes the cap,
// so a small input cannot grow without limit; at most one chunk more than the cap is held.
std::optional<std::string> zlibInflate(const std::string& in, size_t cap) {
  z_stream stream{};
  if (in.empty() || inflateInit(&stream) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char chunk[16384];
  int result;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  } while (result == Z_OK && out.size() <= cap);
  inflateEnd(&stream);
  // Only a stream that reached its end marker counts. Truncated or corrupt input leaves the loop
  // with another code and yields nothing rather than a partial result.
  if (result != Z_STREAM_END || out.size() > cap) return std::nullopt;
  return out;
}

std::optional<std::string> zlibDeflate(const std::string& in) {
  // compressBound gives the worst-case size, so compress2 cannot run out of room. It then
  // overwrites length with the real size, to which the string is cut.
  uLongf length = compressBound(in.size());
  std::string out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                reinterpret_cast<const Bytef*>(in.data()), in.size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// AES-256-GCM with `iv` of any length and the additional data `aad`; `tag` is 16 bytes.
std::optional<std::string> gcmCrypt(bool encrypt, const std::string& key, const std::string& iv,
                                    const std::string& aad, const std::string& in,
                                    std::string& tag) {
  if (key.size() != 32 || iv.empty()) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // The cipher is chosen first, without key or IV, because the IV length has to be set before the
  // IV itself is handed over in the second init call.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                                encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), -1) != 1) {
    return std::nullopt;
  }
  int length = 0;
  // GCM adds no padding, so the output is exactly as long as the input; the tag travels
  // separately.
  std::string out(in.size(), '\0');
  // A null output pointer marks this input as additional data: it is covered by the tag but
  // produces no output. It has to come before the text itself.
  if (EVP_CipherUpdate(ctx.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(aad.data()),
                       static_cast<int>(aad.size())) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return std::nullopt;
  }
  // When decrypting, the expected tag must be in place before the final call, since that is where
  // it is compared.
  if (!encrypt) {
    if (tag.size() != 16 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) {
      return std::nullopt;
    }
  }
  // On decryption this fails when key, IV, additional data, text or tag do not match, and the text
  // decrypted so far is dropped with it.
  if (EVP_CipherFinal_ex(ctx.get(), nullptr, &length) != 1) return std::nullopt;
  // The tag exists only after the final call, so encryption reads it here and hands it back
  // through the in-out parameter.
  if (encrypt) {
    tag.assign(16, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
      return std::nullopt;
    }
  }
  return out;
}

// Decrypts the Base64 text of PKCS#1 v1.5 blocks with the private key `pem`.
std::optional<std::string> rsaUnwrap(const std::string& pem, const std::string& wrapped) {
  auto bytes = fromBase64(wrapped);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!bytes || bytes->empty() || !key) return std::nullopt;
  // One RSA block is as long as the modulus: with a 2048-bit key that is 256 bytes, so 512 bytes
  // of input are two blocks whose plain texts are joined in order.
  const size_t block = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  if (bytes->size() % block != 0) return std::nullopt;
  std::string out;
  for (size_t offset = 0; offset < bytes->size(); offset += block) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    std::string plain(block, '\0');
    // Goes in as the room available and comes back as the length of the plain text, which is
    // shorter than the block because the padding is removed.
    size_t length = plain.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                         reinterpret_cast<const unsigned char*>(bytes->data()) + offset,
                         block) != 1) {
      return std::nullopt;
    }
    out.append(plain.data(), length);
  }
  return out;
}

std::string randomIv() {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[32];
  RAND_bytes(random, sizeof random);
  std::string iv(32, '\0');
  // Maps a random byte to one of 62 characters, leaving out the terminating NUL of the array: byte
  // 200 gives 200 % 62 = 14, the letter O.
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = kLetters[random[i] % (sizeof kLetters - 1)];
  return iv;
}

// The queues of one device of a user; the empty resource holds what arrived while none of the
// user's devices was online, for the first device that logs in.
std::string deviceKey(const std::string& user, const std::string& resource) { return user + '\x1e' + resource; }

// Identifies a conversation within a device's queues. The client resource is left out, so messages
// from different devices of one peer share a queue, and the separators keep neighbouring parts
// from running together.
std::string queueKey(const pb::JID& jid) {
  return jid.app_key() + '\x1f' + jid.name() + '\x1f' + jid.domain();
}

std::string jsonEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// Wall-clock milliseconds since the Unix epoch, used for message and answer timestamps. Timeouts
// in waitUntil use the steady clock instead.
uint64_t nowMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Returns the "token" string of a JSON object and an empty string for any other input. The login
// check treats an empty token as none given.
std::string tokenOf(const std::string& json) {
  rapidjson::Document document;
  if (!loopbackParseJson(document, json) || !document.IsObject()) return {};
  if (!document.HasMember("token") || !document["token"].IsString()) return {};
  return document["token"].GetString();
}

ChatTestServer::Keys makeKeys() {
  xq::test::CertificateSpec spec;
  spec.common_name = "localhost";
  spec.dns_names = {"localhost"};
  spec.ip_addresses = {"127.0.0.1"};
  spec.rsa_key = true;
  const xq::test::TestCertificate certificate = xq::test::SelfSigned(spec);
  return ChatTestServer::Keys{certificate.key_pem, ChatTestServer::publicKeyOf(certificate.key_pem),
                              certificate.cert_pem};
}

const ChatTestServer::Keys& sharedKeys() {
  // Generated at the first call and kept for the life of the process, so the cost of making an RSA
  // key is paid once however many servers a test run starts. Initialising a local static is
  // thread-safe.
  static const ChatTestServer::Keys keys = makeKeys();
  return keys;
}

// The key of a server that changed its key.
const ChatTestServer::Keys& otherSharedKeys() {
  static const ChatTestServer::Keys keys = makeKeys();
  return keys;
}

}  // namespace

// Derives the public half in PEM form from a private key in PEM form; returns an empty string if
// the key cannot be read or written.
std::string ChatTestServer::publicKeyOf(const std::string& privateKeyPem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !out || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1) return {};
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied into the returned string
  // before the BIO is freed.
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

ChatTestServer::ChatTestServer() : ChatTestServer(Options{}) {}

// Only stores the options and picks the first key pair; no socket or thread exists before start.
ChatTestServer::ChatTestServer(Options options)
    : options_(std::move(options)), keys_(&sharedKeys()) {}

ChatTestServer::~ChatTestServer() { stop(); }

// Switches between the two key pairs of the process. A login whose session key was wrapped with
// the earlier public key then fails to unwrap and is answered with the new one. Sessions already
// settled go on, and the TLS certificate stays the one loaded by start.
void ChatTestServer::changeKey() {
  keys_.store(keys_.load() == &sharedKeys() ? &otherSharedKeys() : &sharedKeys());
}

// Sets up TLS if asked for, binds to the loopback address and starts the accept thread. On false
// no thread is running; a socket that was already opened is closed by stop.
bool ChatTestServer::start() {
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(keys().certificatePem.data(),
                        static_cast<int>(keys().certificatePem.size())),
        BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(keys().privateKeyPem.data(),
                        static_cast<int>(keys().privateKeyPem.size())),
        BIO_free);
    X509* cert = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
    const bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context took its own references to certificate and key, so the local ones are released
    // on success and failure alike. Both free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      SSL_CTX_free(ctx);
      return false;
    }
    sslContext_ = ctx;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options_.port);
  // In: the size of the buffer. Out: the size of the address that getsockname filled in.
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  // Read back from the bound socket, because with port 0 in the options the system chooses a free
  // port.
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

// Ends the threads in dependency order: accept loop first, then the connections, and the TLS
// context last, when no thread can use it any more. A second call returns early, which makes the
// call from the destructor harmless after an explicit one.
void ChatTestServer::stop() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && listenFd_ < 0) return;
    stopping_ = true;
    // Copied so that the joins below run without the mutex, which the connection threads need for
    // their own teardown. Since stopping_ is set in the same step, the accept loop cannot add a
    // connection after this copy.
    connections = connections_;
    // Releases a history pull that waits because of setHoldRoaming; otherwise joining its thread
    // would hang.
    changed_.notify_all();
  }
  // Makes the blocked accept4 return with an error. The descriptor is closed only after the join,
  // so its number cannot be reused while the loop still reads it.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  for (auto& connection : connections) {
    ::shutdown(connection->fd, SHUT_RDWR);
    // The shutdown above ends a blocking read or poll in the thread, which then does its own
    // cleanup and returns.
    if (connection->thread.joinable()) connection->thread.join();
  }
  {
    std::lock_guard lock(mutex_);
    connections_.clear();
  }
  SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
  sslContext_ = nullptr;
  // Lets a waitUntil in another thread look at its condition again now that the connections are
  // gone.
  notifyEvent();
}

void ChatTestServer::acceptLoop() {
  while (true) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal, or a client that left before it was accepted, is no reason to stop listening.
      // Other errors end the loop, among them the one caused by stop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Held until the thread handle is stored, so stop, which copies the list under the same mutex,
    // cannot find a listed connection whose thread is still being assigned.
    std::lock_guard lock(mutex_);
    // While connections are refused, the client still sees its TCP connect succeed, because the
    // kernel completed it, and then finds the connection closed.
    if (stopping_ || refuse_) {
      ::close(fd);
      if (stopping_) return;
      continue;
    }
    // Turns off Nagle's algorithm so that small frames leave at once and do not wait for earlier
    // ones to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    // Non-blocking on both ends: the drain loop in serve has to stop when the pipe is empty, and a
    // sender must not block when it is full.
    if (::pipe2(connection->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::close(fd);
      continue;
    }
    connections_.push_back(connection);
    // The lambda holds its own shared pointer, so the connection outlives its removal from
    // connections_ for as long as the thread runs.
    connection->thread = std::thread([this, connection] { serve(connection); });
    ++generation_;
    changed_.notify_all();
  }
}

// Runs a connection from handshake to close. The loop waits for socket data or a wake byte, sends
// what is queued, and handles complete frames in order; a failed write, a refused frame or the end
// of input leads to the teardown at the bottom.
void ChatTestServer::serve(const std::shared_ptr<Connection>& connection) {
  // A TLS write to a peer that has gone (close_notify included) must fail with EPIPE, not
  // raise SIGPIPE in the test process: the signal is thread-directed, so block it here.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  Connection& c = *connection;
  bool open = true;
  if (sslContext_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
    SSL_set_fd(c.ssl, c.fd);
    // A failed handshake skips the loop but still goes through the teardown, which frees the TLS
    // object and descriptors.
    open = SSL_accept(c.ssl) == 1;
  }
  // Takes the whole outbox under the lock and writes it afterwards, so a slow peer does not block
  // the threads that queue more. False means the connection is to end.
  auto flush = [&c]() {
    std::string out;
    bool close = false;
    {
      std::lock_guard lock(c.outLock);
      out.swap(c.outbox);
      close = c.closeRequested;
    }
    size_t written = 0;
    while (written < out.size()) {
      const int n = c.ssl ? SSL_write(c.ssl, out.data() + written, static_cast<int>(out.size() - written))
                          : static_cast<int>(::send(c.fd, out.data() + written, out.size() - written, MSG_NOSIGNAL));
      if (n <= 0) return false;
      written += static_cast<size_t>(n);
    }
    return !close;
  };
  std::string input;
  char chunk[65536];
  while (open) {
    // Bytes that OpenSSL has already decrypted no longer make the socket readable, so a poll could
    // sleep with input at hand. In that case the loop goes straight to the read.
    const bool pendingTls = c.ssl && SSL_pending(c.ssl) > 0;
    if (!pendingTls) {
      pollfd fds[2] = {{c.fd, POLLIN, 0}, {c.wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        char drain[64];
        // Empties the pipe, so several wakes that came together lead to one flush. It has to
        // happen before the flush: a byte written later then stays in the pipe and triggers
        // another round.
        while (::read(c.wake[0], drain, sizeof drain) > 0) {
        }
        open = flush();
        // Only the pipe was ready, so a read now would block and keep later pushes from going out.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      }
    }
    const int n = c.ssl ? SSL_read(c.ssl, chunk, sizeof chunk)
                        : static_cast<int>(::recv(c.fd, chunk, sizeof chunk, 0));
    if (n <= 0) break;
    input.append(chunk, static_cast<size_t>(n));
    // The server's own framing: a 4-byte big-endian length, then that many envelope bytes.
    size_t offset = 0;
    // Handles as many frames as have arrived. With 21 bytes buffered and a first length of 10, the
    // frame takes 14 bytes; the remaining 7 are the start of the next one and stay in the buffer
    // until more comes.
    while (open && input.size() - offset >= 4) {
      const uint32_t length = readLength(input.substr(offset, 4));
      // Checked before waiting for the body, so an oversized length ends the connection instead of
      // making the buffer grow.
      if (length > options_.maxFrameLength) {
        open = false;
        break;
      }
      if (input.size() - offset - 4 < length) break;
      open = handleFrame(c, input.substr(offset + 4, length));
      offset += 4 + length;
      // Sends the reply before the next buffered frame is handled, instead of waiting for the next
      // poll to see the wake byte.
      if (open) open = flush();
    }
    input.erase(0, offset);
  }
  {
    std::lock_guard lock(mutex_);
    const bool wasLoggedIn = c.loggedIn;
    // Cleared before the queues are moved, so from here on new messages are no longer queued for
    // this device on account of this connection.
    c.loggedIn = false;
    const std::string device = deviceKey(c.user, c.resource);
    // Must come before the move below, so that returned pages travel with the rest of the device's
    // queues.
    giveBackPagesLocked(c);
    // The last device of the user to go leaves what it did not take to the next device to log
    // in: a client started afresh logs in as a new device.
    const bool userOnline = std::any_of(connections_.begin(), connections_.end(), [&](const auto& other) {
      return other.get() != &c && other->loggedIn && other->user == c.user;
    });
    if (wasLoggedIn && !userOnline) moveQueuesLocked(device, deviceKey(c.user, ""));
  }
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
    c.ssl = nullptr;
  }
  ::shutdown(c.fd, SHUT_RDWR);
  ::close(c.wake[0]);
  ::close(c.wake[1]);
  ::close(c.fd);
  // Comes after the descriptors are closed, so a test woken by it finds the connection fully
  // ended.
  notifyEvent();
}

// Undoes in reverse what the sender did: inflate, decode Base64, decrypt, then dispatch by
// command. Returning false closes the connection. Commands other than PROVISION, UNREAD and SYNC
// are recorded and otherwise ignored.
bool ChatTestServer::handleFrame(Connection& c, const std::string& body) {
  pb::Plexo envelope;
  if (!envelope.ParseFromString(body) || !envelope.has_command()) return false;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any check of payload or login, so receivedCommands also lists frames that
    // end the connection.
    commands_.push_back(envelope.command());
    c.unconfirmedPages.clear();
  }
  std::string payload = envelope.payload();
  if (envelope.compress_algorimth() == 1) {
    auto inflated = zlibInflate(payload, options_.maxFrameLength);
    if (!inflated) return false;
    payload = std::move(*inflated);
  }
  std::string unwrapped;
  bool decryptFailed = false;
  // Only a login carries a wrapped session key. Later frames use the key stored on the connection.
  if (envelope.command() == pb::Plexo::PROVISION && envelope.has_encrypt_key() &&
      !envelope.encrypt_key().empty()) {
    auto key = rsaUnwrap(keys().privateKeyPem, envelope.encrypt_key());
    // AES-256 needs exactly 32 bytes, so an unwrapped value of another length counts as a failed
    // decryption.
    if (key && key->size() == 32) {
      unwrapped = *key;
    } else {
      // The connection is kept, so that handleLogin can answer DECRYPT_FAILURE together with the
      // current public key.
      decryptFailed = true;
    }
  }
  // Tag and IV together mark an encrypted payload; with either missing it is taken as plain.
  if (!envelope.tag().empty() && !envelope.iv().empty() && !decryptFailed) {
    // A login is decrypted with the key it brings along, since the connection has none yet; other
    // frames use the key settled at login. If both are empty, gcmCrypt refuses.
    std::string key = unwrapped;
    if (key.empty()) {
      std::lock_guard lock(mutex_);
      key = c.sessionKey;
    }
    auto cipher = fromBase64(payload);
    std::string tag = envelope.tag();
    auto plain = cipher ? gcmCrypt(false, key, envelope.iv(), options_.gcmAad, *cipher, tag)
                        : std::nullopt;
    if (!plain) {
      // An unreadable login gets an error answer, while any other unreadable frame ends the
      // connection.
      if (envelope.command() != pb::Plexo::PROVISION) return false;
      decryptFailed = true;
    } else {
      payload = std::move(*plain);
    }
  }
  if (envelope.command() == pb::Plexo::PROVISION) {
    return handleLogin(c, envelope, payload, decryptFailed, unwrapped);
  }
  std::chrono::milliseconds delay;
  bool loggedIn;
  {
    std::lock_guard lock(mutex_);
    delay = replyDelay_;
    loggedIn = c.loggedIn;
  }
  // Before a successful login nothing but a login is accepted; any other command closes the
  // connection.
  if (!loggedIn) return false;
  // Sleeps without the mutex on the connection's own thread, so it delays the replies of this
  // connection and leaves the others running.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (envelope.command() == pb::Plexo::UNREAD) handleUnread(c);
  if (envelope.command() == pb::Plexo::SYNC) handleSync(c, payload);
  return true;
}

// Decides a login in two stages: the test's script may settle the reply, otherwise the built-in
// account check does. Only an OK status logs the connection in. After an error answer it stays
// open, so the client can try again on it.
bool ChatTestServer::handleLogin(Connection& c, const pb::Plexo& envelope,
                                 const std::string& payload, bool decryptFailed,
                                 const std::string& unwrappedKey) {
  LoginRequest request;
  request.encrypted = !unwrappedKey.empty() && !decryptFailed;
  // After a failed decryption the payload is still ciphertext, so it is not parsed and the record
  // stays empty.
  if (!decryptFailed && !request.record.ParseFromString(payload)) return false;
  request.user = envelope.guid().name();
  request.password = request.record.password();
  request.token = tokenOf(request.record.auth_token());

  LoginScript script;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so the script may call methods of the server
    // that take the mutex.
    script = loginScript_;
  }
  std::optional<LoginReply> scripted = script ? script(request) : std::nullopt;
  LoginReply reply;
  if (scripted) {
    reply = *scripted;
  } else if (decryptFailed) {
    reply.errorCode = pb::Status::DECRYPT_FAILURE;
  } else if (options_.requireEncryption && !request.encrypted) {
    reply.errorCode = pb::Status::ENCRYPT_ENABLE;
  } else {
    std::lock_guard lock(mutex_);
    auto user = users_.find(request.user);
    // Either the password or a known token is enough. An empty value never matches, so an account
    // added with a token alone cannot be entered with an empty password.
    if (user == users_.end()) {
      reply.errorCode = pb::Status::FAIL;
      reply.reason = "Sorry, user not found";
    } else if ((request.password.empty() || request.password != user->second.password) &&
               (request.token.empty() || user->second.tokens.count(request.token) == 0)) {
      reply.errorCode = pb::Status::FAIL;
      reply.reason = "Sorry, token or password does not match login info";
    }
  }
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  // The connection ends without an answer, as if the service had gone away during the login.
  if (reply.drop) return false;

  pb::Provision answer;
  if (!reply.omitStatus) {
    auto* status = answer.mutable_status();
    status->set_error_code(static_cast<pb::Status::ErrorCode>(reply.errorCode));
    if (!reply.reason.empty()) status->set_reason(reply.reason);
    for (const auto& [host, port] : reply.redirects) {
      auto* entry = status->add_redirect_info();
      entry->set_host(host);
      entry->set_port(static_cast<uint32_t>(port));
    }
  }
  // Both errors hand out the public key, with which the client can wrap a session key for another
  // attempt.
  if (reply.errorCode == pb::Status::ENCRYPT_ENABLE ||
      reply.errorCode == pb::Status::DECRYPT_FAILURE) {
    answer.set_encrypt_key(keys().publicKeyPem);
  }
  if (!reply.omitStatus && reply.errorCode == pb::Status::OK) {
    std::lock_guard lock(mutex_);
    std::string resource = reply.resource;
    // The name comes from the script first, then from the client's request, and is otherwise made
    // up as "res" with a running number.
    if (resource.empty()) resource = request.record.resource();
    if (resource.empty()) resource = "res" + std::to_string(nextResource_++);
    answer.set_resource(resource);
    answer.add_compress_type(pb::Provision::COMPRESS_ZLIB);
    if (!reply.authToken.empty()) answer.set_auth_token(reply.authToken);
    c.user = request.user;
    c.resource = resource;
    c.loggedIn = true;
    c.device.set_resource(resource);
    c.device.set_device_uuid(request.record.device_uuid());
    c.device.set_device_name(request.record.device_name());
    // After a plain login the key is left as it was, so on a fresh connection the traffic that
    // follows is in plain form.
    if (request.encrypted) c.sessionKey = unwrappedKey;
    // The device is back: its connections before this one are over, also one whose end this
    // server has not read yet, so the pages they left unconfirmed are queued for this one.
    for (const auto& other : connections_) {
      if (other.get() != &c && other->user == request.user && other->resource == resource) giveBackPagesLocked(*other);
    }
    // Messages that came while no device was online now belong to this one. Later devices of the
    // user do not get them from the queue.
    moveQueuesLocked(deviceKey(request.user, ""), deviceKey(request.user, resource));
    ++logins_[request.user];
    ++generation_;
    changed_.notify_all();
  }
  // The login answer is never encrypted: the client reads it before any key is settled.
  send(c, pb::Plexo::PROVISION, answer.SerializeAsString(), false);
  return true;
}

// Reports the number of waiting messages per queue of this device. Nothing is removed, as messages
// leave a queue through a pull.
void ChatTestServer::handleUnread(Connection& c) {
  pb::CommUnreadDL answer;
  answer.mutable_status()->set_error_code(pb::Status::OK);
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, queue] : queues_[deviceKey(c.user, c.resource)]) {
      // A queue that was pulled to its end stays in the map without entries and is not worth
      // reporting.
      if (queue.metas.empty()) continue;
      auto* entry = answer.add_unread();
      *entry->mutable_queue() = queue.jid;
      entry->set_n(static_cast<uint32_t>(queue.metas.size()));
    }
  }
  answer.set_timestamp(nowMillis());
  send(c, pb::Plexo::UNREAD, answer.SerializeAsString(), true);
}

// Serves three requests under one command: a history pull if is_roam is set, an upload if a meta
// is present, and otherwise a pull from one of the device's queues. An unparsable request gets no
// answer, but the connection stays open.
void ChatTestServer::handleSync(Connection& c, const std::string& payload) {
  pb::CommSyncUL upload;
  if (!upload.ParseFromString(payload)) return;
  if (upload.is_roam()) {
    {
      std::unique_lock lock(mutex_);
      // Counted on arrival, before a possible hold, so a test can wait until the pull is there and
      // only then change something or release it. roamingPulls_ rises later, in handleRoam.
      ++roamingPullsArrived_;
      ++generation_;
      changed_.notify_all();
      // Waiting releases the mutex, so the rest of the server goes on while this connection's
      // thread is held.
      changed_.wait(lock, [this] { return !holdRoaming_ || stopping_; });
    }
    handleRoam(c, upload);
    return;
  }
  pb::CommSyncDL answer;
  answer.set_timestamp(nowMillis());
  if (upload.has_meta()) {
    const pb::Meta& meta = upload.meta();
    UploadScript script;
    UploadScript roomScript;
    UploadScript sendCheck;
    AnswerScript answerScript;
    std::string user;
    std::string resource;
    // The service keeps the server id of every accepted meta by sender, resource and meta id: a
    // second transmission of one message is answered with the first id and not queued again.
    std::string uploadKey;
    std::optional<uint64_t> firstServerId;
    pb::MessageBody uploadedBody;
    const bool hasBody = meta.ns() == pb::Meta::CHAT && uploadedBody.ParseFromString(meta.payload());
    // Every edit of a message reuses the message's id as its meta id: edits are not repeats.
    const bool edit = hasBody && uploadedBody.type() == pb::MessageBody::EDIT;
    {
      std::lock_guard lock(mutex_);
      script = uploadScript_;
      roomScript = roomScript_;
      sendCheck = sendCheck_;
      answerScript = answerScript_;
      user = c.user;
      resource = c.resource;
      // Sender, resource and client-side id, as in "u1/res1#7". The same meta id from another
      // device is a different message.
      uploadKey = c.user + "/" + c.resource + "#" + std::to_string(meta.id());
      auto seen = acceptedUploads_.find(uploadKey);
      if (seen != acceptedUploads_.end() && !edit) firstServerId = seen->second;
    }
    std::optional<pb::Status> status;
    // The first callback to return a status decides: the upload script for any namespace, then the
    // room script for MUC or the send check for CHAT. If none does, the upload is accepted.
    // Repeats skip them all, so a callback sees a message once.
    if (!firstServerId && script) status = script(user, meta);
    if (!status && !firstServerId && roomScript && meta.ns() == pb::Meta::MUC) status = roomScript(user, meta);
    if (!status && !firstServerId && sendCheck && meta.ns() == pb::Meta::CHAT) status = sendCheck(user, meta);
    if (!status) status.emplace().set_error_code(pb::Status::OK);
    *answer.mutable_status() = *status;
    answer.set_meta_id(meta.id());
    uint64_t serverId;
    {
      std::lock_guard lock(mutex_);
      if (firstServerId) {
        serverId = *firstServerId;
        ++duplicateUploads_;
      } else {
        serverId = nextServerId_++;
        // Only accepted uploads are remembered. A refused message that is sent again is therefore
        // judged afresh and not answered as a repeat.
        if (status->error_code() == pb::Status::OK && !edit) acceptedUploads_[uploadKey] = serverId;
      }
      // Repeats and refused uploads are logged as well, so the size of uploads() is the number of
      // transmissions.
      uploads_.push_back(meta);
      ++generation_;
      changed_.notify_all();
    }
    answer.set_server_id(serverId);
    // The edit record of an accepted edit: the answer carries it to the editor, the routed copy
    // to everyone else.
    std::string editRecord;
    {
      // An edit or a recall names a message that has its id already: the answer keeps it.
      if (hasBody) {
        if (uploadedBody.type() == pb::MessageBody::EDIT && uploadedBody.edit_message_id() != 0) {
          answer.set_server_id(uploadedBody.edit_message_id());
        } else if (uploadedBody.type() == pb::MessageBody::RECALL) {
          answer.set_server_id(meta.id());
        }
      }
    }
    if (!firstServerId && status->error_code() == pb::Status::OK && edit) {
      editRecord = editRecordOf(user, uploadedBody.edit_message_id());
      pb::Meta* echoed = answer.add_metas();
      echoed->set_id(answer.server_id());
      echoed->set_ns(meta.ns());
      *echoed->mutable_from() = meta.from();
      *echoed->mutable_to() = meta.to();
      echoed->set_timestamp(answer.timestamp());
      std::string text;
      if (uploadedBody.contents_size() > 0) text = uploadedBody.contents(0).text();
      // Joins two JSON objects by dropping the opening brace of the record: {"msg":"hi", followed
      // by "edit_msg":{...}} gives one object with both members.
      echoed->set_payload(R"({"msg":")" + jsonEscaped(text) + R"(",)" + editRecord.substr(1));
    }
    // When the script returns false, the sender gets no answer, yet the message is routed below
    // all the same. A client that then repeats it meets the duplicate check above.
    if (!answerScript || answerScript(user, meta, answer)) {
      send(c, pb::Plexo::SYNC, answer.SerializeAsString(), true);
    }
    if (!firstServerId && status->error_code() == pb::Status::OK && meta.ns() == pb::Meta::CHAT &&
        !meta.to().name().empty()) {
      pb::Meta routed = meta;
      // Recipients see the server's id in place of the sender's own meta id. History paging and
      // group read counts rely on it.
      routed.set_id(serverId);
      routed.set_timestamp(answer.timestamp());
      routed.mutable_from()->set_name(user);
      routed.mutable_from()->clear_client_resource();
      if (!editRecord.empty()) stampEdit(routed, editRecord);
      // Acknowledgements travel like messages but are no part of the history.
      const bool isAcknowledgement = hasBody && (uploadedBody.type() == pb::MessageBody::READ_ACK ||
                                                 uploadedBody.type() == pb::MessageBody::DELIVER_ACK ||
                                                 uploadedBody.type() == pb::MessageBody::CHANNEL_ACK);
      {
        std::lock_guard lock(mutex_);
        // A one-to-one message is stored in the history of both sides, each under the other's
        // name. For a "conference" domain routeToGroup does the storing.
        if (meta.to().domain().find("conference") == std::string::npos && !isAcknowledgement) {
          roaming_[meta.to().name()][user].push_back(routed);
          roaming_[user][meta.to().name()].push_back(routed);
        }
      }
      GroupRouter router;
      {
        std::lock_guard lock(mutex_);
        router = groupRouter_;
      }
      // A router that returns a list has the last word, even if the list is empty and nobody
      // receives the message. Without a list, group addresses go to routeToGroup, and one that has
      // no known members is delivered like a plain user name.
      const auto members = router ? router(user, routed) : std::nullopt;
      if (members) {
        for (const auto& member : *members) deliver(member, routed);
      } else if (meta.to().domain().find("conference") == std::string::npos ||
                 !routeToGroup(user, meta.to().name(), routed)) {
        deliver(meta.to().name(), routed);
      }
      // The sender's other devices get a copy of what it sent, naming the device it came from.
      const bool isMessage = !hasBody || (uploadedBody.type() != pb::MessageBody::READ_ACK &&
                                          uploadedBody.type() != pb::MessageBody::DELIVER_ACK &&
                                          uploadedBody.type() != pb::MessageBody::CHANNEL_ACK);
      // A message to oneself is left out, because the normal delivery has already reached all
      // devices of the user.
      if (isMessage && meta.to().name() != user) {
        pb::Meta copy = routed;
        copy.mutable_from()->set_client_resource(resource);
        // The copy is filed under the recipient, since for the sender's other devices that is the
        // conversation it belongs to; deliver files under the sender instead.
        pb::JID queue = routed.to();
        queue.clear_client_resource();
        deliverToOtherDevices(user, resource, copy, queue);
      }
    }
    return;
  }
  // A pull: a key acknowledges everything before it; the last page is acknowledged by sending.
  const std::string key = queueKey(upload.queue());
  {
    std::lock_guard lock(mutex_);
    Queue& queue = queues_[deviceKey(c.user, c.resource)][key];
    auto& metas = queue.metas;
    // With a page size of 2 and entries 10, 11 and 12, a pull with key 0 returns 10 and 11 with
    // next key 12. The pull with key 12 erases the first two and returns 12 as the last page.
    if (upload.key() > 0) {
      metas.erase(std::remove_if(metas.begin(), metas.end(),
                                 [&](const auto& entry) { return entry.first < upload.key(); }),
                  metas.end());
    }
    const size_t count = std::min(options_.pageSize, metas.size());
    for (size_t i = 0; i < count; ++i) *answer.add_metas() = metas[i].second;
    if (count < metas.size()) {
      answer.set_next_key(metas[count].first);
      answer.set_is_last(false);
    } else {
      answer.set_is_last(true);
      // The last page has no following key to confirm it, so it moves to the connection until the
      // next frame arrives. The clear after it makes the queue definitely empty after the move.
      if (!metas.empty()) c.unconfirmedPages[key] = std::move(metas);
      metas.clear();
    }
    *answer.mutable_queue() = upload.queue();
    answer.mutable_status()->set_error_code(pb::Status::OK);
    ++generation_;
    changed_.notify_all();
  }
  send(c, pb::Plexo::SYNC, answer.SerializeAsString(), true);
  std::lock_guard lock(mutex_);
  // Counted after the page was handed to send, so a test that waits for this number knows that the
  // answer is on its way.
  pulledMetas_[c.user] += answer.metas_size();
  ++generation_;
  changed_.notify_all();
}

// Builds an envelope and queues it: encryption first, then Base64, then compression, the order
// that handleFrame undoes. Callable from any thread; it takes the mutex itself, so callers must
// not hold it.
void ChatTestServer::send(Connection& c, int command, const std::string& payload, bool encrypt) {
  pb::Plexo envelope;
  envelope.set_version(pb::Plexo::PLEXO_V1);
  envelope.set_command(static_cast<pb::Plexo::Command>(command));
  std::string body = payload;
  std::string key;
  {
    std::lock_guard lock(mutex_);
    key = c.sessionKey;
  }
  // The wish to encrypt has no effect while no session key is settled, so callers can pass true
  // without knowing how the client logged in.
  if (encrypt && !key.empty()) {
    const std::string iv = randomIv();
    std::string tag;
    if (auto cipher = gcmCrypt(true, key, iv, options_.gcmAad, body, tag)) {
      body = toBase64(*cipher);
      envelope.set_tag(tag);
      envelope.set_iv(iv);
      envelope.add_encrypt_type(pb::ENCRYPT_AES_GCM);
    }
  }
  if (options_.compressDownlinks && command != pb::Plexo::PROVISION && !body.empty()) {
    auto packed = zlibDeflate(body);
    // The compressed form is used only if it is smaller. Short bodies often grow under zlib and
    // then go out as they are, without the flag.
    if (packed && packed->size() < body.size()) {
      body = std::move(*packed);
      envelope.set_compress_algorimth(1);
    }
  }
  envelope.set_payload(body);
  {
    std::lock_guard lock(c.outLock);
    c.outbox += lengthPrefixed(envelope.SerializeAsString());
  }
  // The value of the byte means nothing. The result of the write is ignored because a full pipe
  // already guarantees that the thread will wake.
  const char wake = 1;
  (void)!::write(c.wake[1], &wake, 1);
}

// Reads the name under the server mutex, since handleLogin may be setting it on another thread.
// Must be called without that mutex held.
std::string ChatTestServer::resourceOf(const Connection& connection) const {
  std::lock_guard lock(mutex_);
  return connection.resource;
}

void ChatTestServer::notifyEvent() {
  std::lock_guard lock(mutex_);
  ++generation_;
  changed_.notify_all();
}

// A snapshot of the user's logged-in connections. The shared pointers keep them alive after the
// lock is released, so callers can send to them even if one ends meanwhile.
std::vector<std::shared_ptr<ChatTestServer::Connection>> ChatTestServer::connectionsOf(
    const std::string& user) const {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mutex_);
  for (const auto& connection : connections_) {
    if (connection->loggedIn && connection->user == user) out.push_back(connection);
  }
  return out;
}

// Sets the account anew: an existing user loses the old password and all earlier tokens.
// Connections already logged in are not touched.
void ChatTestServer::addUser(const std::string& user, const std::string& password,
                             const std::string& token) {
  std::lock_guard lock(mutex_);
  Credentials& credentials = users_[user];
  credentials.password = password;
  credentials.tokens.clear();
  if (!token.empty()) credentials.tokens.insert(token);
}

void ChatTestServer::addToken(const std::string& user, const std::string& token) {
  std::lock_guard lock(mutex_);
  // Creates the account if it does not exist. It then has an empty password, which no login can
  // match, so only the token opens it.
  users_[user].tokens.insert(token);
}

void ChatTestServer::setLoginScript(LoginScript script) {
  std::lock_guard lock(mutex_);
  loginScript_ = std::move(script);
}

void ChatTestServer::setGroupMembers(GroupMembers members) {
  std::lock_guard lock(mutex_);
  groupMembers_ = std::move(members);
}

// Delivers a group message to its members, or turns a group read acknowledgement into a count for
// the original sender. False means the group has no known members and the caller has to deliver in
// another way.
bool ChatTestServer::routeToGroup(const std::string& user, const std::string& groupId, const pb::Meta& routed) {
  GroupMembers membersOf;
  {
    std::lock_guard lock(mutex_);
    membersOf = groupMembers_;
  }
  // Asked without the server's lock: the group side sends through this server while it holds
  // its own.
  const std::vector<std::string> members = membersOf ? membersOf(groupId) : std::vector<std::string>();
  if (members.empty()) return false;
  pb::MessageBody body;
  const bool parsed = body.ParseFromString(routed.payload());
  // An acknowledgement of this kind is not passed on to the members. Only the sender of the
  // acknowledged message hears of it, with the number of readers so far.
  if (parsed && body.type() == pb::MessageBody::READ_ACK && body.msg_config().allow_group_ack()) {
    pb::MessageBody notice;
    notice.set_type(pb::MessageBody::READ_ACK);
    notice.mutable_from()->set_name(user);
    *notice.mutable_to() = routed.to();
    notice.set_ack_message_id(body.ack_message_id());
    notice.mutable_msg_config()->set_allow_group_ack(true);
    if (body.has_ack_content()) notice.set_ack_content(body.ack_content());
    pb::KeyValue* counted = notice.add_ext();
    counted->set_key("group_ack_count");
    counted->set_type(pb::KeyValue::JSON_STRING);
    pb::JID groupQueue = routed.to();
    groupQueue.clear_client_resource();
    std::string sender;
    {
      // Counted and queued in one step, through the group's queue: the counts of several
      // readers reach the sender in the order they rose.
      std::lock_guard lock(mutex_);
      auto found = groupReads_.find(body.ack_message_id());
      // An acknowledgement for a message that this group never carried is dropped; true tells the
      // caller that it is dealt with.
      if (found == groupReads_.end() || found->second.groupId != groupId) return true;
      auto& readers = found->second.readers;
      // A reader counts once, however many acknowledgements or devices it sends them from.
      if (std::find(readers.begin(), readers.end(), user) == readers.end()) readers.push_back(user);
      sender = found->second.sender;
      // The count is a JSON object keyed by message id: the third reader of message 1042 produces
      // {"1042":3}.
      counted->set_string_value("{\"" + std::to_string(body.ack_message_id()) + "\":" +
                                std::to_string(readers.size()) + "}");
      pb::Meta meta = routed;
      meta.set_id(nextServerId_++);
      meta.set_payload(notice.SerializeAsString());
      enqueueLocked(sender, meta, groupQueue, "");
    }
    // Runs after the lock is released, because pushNotice takes the mutex through connectionsOf
    // and send.
    pushNotice(sender, groupQueue);
    return true;
  }
  {
    // Every member's history of the group holds the message, the sender's too.
    std::lock_guard lock(mutex_);
    // Registered before the delivery below, so an acknowledgement from a fast reader already finds
    // the entry.
    groupReads_[routed.id()] = GroupRead{user, groupId, {}};
    roaming_[user][groupId].push_back(routed);
    for (const std::string& member : members) {
      if (member != user) roaming_[member][groupId].push_back(routed);
    }
  }
  for (const std::string& member : members) {
    // The sender is skipped even if the group lists it; its other devices get their copy from
    // handleSync.
    if (member != user) deliver(member, routed);
  }
  return true;
}

void ChatTestServer::setAnswerScript(AnswerScript script) {
  std::lock_guard lock(mutex_);
  answerScript_ = std::move(script);
}

void ChatTestServer::setRoomScript(UploadScript script) {
  std::lock_guard lock(mutex_);
  roomScript_ = std::move(script);
}

// The script may refuse an upload by returning an error status. It runs on a connection's thread
// without the server mutex held.
void ChatTestServer::setUploadScript(UploadScript script) {
  std::lock_guard lock(mutex_);
  uploadScript_ = std::move(script);
}

// Affects new connections only; those already open go on until dropConnections or stop.
void ChatTestServer::setRefuseConnections(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

void ChatTestServer::setReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  replyDelay_ = delay;
}

std::string ChatTestServer::editRecordOf(const std::string& user, uint64_t messageId) {
  // As the service does: an edit carries who edited, when, and how many edits there were.
  uint64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    // Counts with every call, so it must be called once per accepted edit. The second edit of a
    // message yields {"edit_msg":{"edit_time":...,"operator":"u1","count":2}}.
    count = ++editCounts_[messageId];
  }
  return R"({"edit_msg":{"edit_time":)" + std::to_string(nowMillis()) + R"(,"operator":")" + jsonEscaped(user) +
         R"(","count":)" + std::to_string(count) + "}}";
}

// Writes the record into the message body inside the meta, which has to be parsed and serialized
// again for that. A meta that holds no edit is left unchanged.
void ChatTestServer::stampEdit(pb::Meta& meta, const std::string& record) {
  pb::MessageBody body;
  if (!body.ParseFromString(meta.payload()) || body.type() != pb::MessageBody::EDIT) return;
  body.set_meta(record);
  meta.set_payload(body.SerializeAsString());
}

void ChatTestServer::setSendCheck(UploadScript check) {
  std::lock_guard lock(mutex_);
  sendCheck_ = std::move(check);
}

// Files the message under its sender without the resource, so all devices of that sender end up in
// one conversation queue.
void ChatTestServer::deliver(const std::string& user, const pb::Meta& meta) {
  pb::JID queueJid = meta.from();
  queueJid.clear_client_resource();
  deliverInQueue(user, meta, queueJid);
}

// Wraps a room event in a meta that has neither id nor timestamp and queues it for the user as if
// it came from the given name.
void ChatTestServer::deliverMucEvent(const std::string& user, const std::string& from, const pb::MUCBody& event) {
  pb::Meta meta;
  meta.set_ns(pb::Meta::MUC);
  meta.mutable_from()->set_name(from);
  meta.mutable_to()->set_name(user);
  meta.set_payload(event.SerializeAsString());
  deliver(user, meta);
}

void ChatTestServer::deliverInQueue(const std::string& user, const pb::Meta& meta, const pb::JID& queueJid) {
  {
    std::lock_guard lock(mutex_);
    enqueueLocked(user, meta, queueJid, "");
  }
  // The notice goes out after the message is queued, so a pull that it triggers finds the message
  // there.
  pushNotice(user, queueJid);
}

void ChatTestServer::deliverToOtherDevices(const std::string& user, const std::string& resource, const pb::Meta& meta,
                                           const pb::JID& queueJid) {
  {
    std::lock_guard lock(mutex_);
    enqueueLocked(user, meta, queueJid, resource);
  }
  pushNotice(user, queueJid, resource);
}

std::vector<std::string> ChatTestServer::resourcesOf(const std::string& user) const {
  std::vector<std::string> resources;
  for (const auto& device : devicesOf(user)) {
    // Two connections can carry the same resource for a while, when a device is back before the
    // end of its old connection was read.
    if (std::find(resources.begin(), resources.end(), device.resource()) == resources.end()) {
      resources.push_back(device.resource());
    }
  }
  return resources;
}

// The caller holds the mutex and sends the notices afterwards, once it is released.
void ChatTestServer::enqueueLocked(const std::string& user, const pb::Meta& meta, const pb::JID& queueJid,
                                   const std::string& skipResource) {
  // Every online device of the user gets its own copy; with none online, the user's offline
  // queue keeps it for the next device. Copies for the other devices of a sender (a skipped
  // resource) go to online devices only: the rest find them in the roaming history.
  std::vector<std::string> devices;
  for (const auto& connection : connections_) {
    // An empty skipResource excludes nobody, because a logged-in connection has a resource that is
    // not empty.
    if (!connection->loggedIn || connection->user != user || connection->resource == skipResource) continue;
    if (std::find(devices.begin(), devices.end(), connection->resource) == devices.end()) {
      devices.push_back(connection->resource);
    }
  }
  if (devices.empty() && skipResource.empty()) devices.push_back("");
  for (const std::string& resource : devices) {
    Queue& queue = queues_[deviceKey(user, resource)][queueKey(queueJid)];
    queue.jid = queueJid;
    // The sequence number is taken from one counter for all queues, so it rises within each of
    // them. It is the key that paging, sorting and duplicate checks go by.
    queue.metas.emplace_back(nextSequence_++, meta);
  }
  ++generation_;
  changed_.notify_all();
}

// Returns pages that the client did not confirm to the queues of its device, with the mutex held.
// The next pull then serves them again.
void ChatTestServer::giveBackPagesLocked(Connection& connection) {
  const std::string device = deviceKey(connection.user, connection.resource);
  for (auto& [key, page] : connection.unconfirmedPages) {
    auto& metas = queues_[device][key].metas;
    for (auto& entry : page) {
      // An entry that is already back in the queue is not added twice.
      const bool queued = std::any_of(metas.begin(), metas.end(),
                                      [&](const auto& other) { return other.first == entry.first; });
      if (!queued) metas.push_back(std::move(entry));
    }
    // Returned entries are older than those queued since: a page with 5 and 6 appended to a queue
    // with 7 has to become 5, 6, 7 again, as pulls erase and page by ascending key.
    std::sort(metas.begin(), metas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  connection.unconfirmedPages.clear();
}

// Merges the queues of one device into those of another and removes the first, with the mutex
// held. It serves both directions: to the offline queues when the last device leaves, and from
// there at the next login.
void ChatTestServer::moveQueuesLocked(const std::string& fromDevice, const std::string& toDevice) {
  if (fromDevice == toDevice) return;
  auto from = queues_.find(fromDevice);
  if (from == queues_.end()) return;
  auto& target = queues_[toDevice];
  for (auto& [key, queue] : from->second) {
    Queue& into = target[key];
    into.jid = queue.jid;
    for (auto& entry : queue.metas) into.metas.push_back(std::move(entry));
    // Restores the order by sequence number, since both queues may hold entries that overlap in
    // time.
    std::sort(into.metas.begin(), into.metas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  queues_.erase(fromDevice);
}

// The notice names only the queue, and the client fetches the content by a pull. Returns whether
// some connection was told.
bool ChatTestServer::pushNotice(const std::string& user, const pb::JID& queue, const std::string& skipResource) {
  pb::CommNotice notice;
  *notice.mutable_queue() = queue;
  bool told = false;
  for (const auto& connection : connectionsOf(user)) {
    if (!skipResource.empty() && resourceOf(*connection) == skipResource) continue;
    send(*connection, pb::Plexo::NOTICE, notice.SerializeAsString(), true);
    told = true;
  }
  return told;
}

// One entry per connection, so a resource may appear twice; resourcesOf removes such repeats.
std::vector<pb::Provision> ChatTestServer::devicesOf(const std::string& user) const {
  std::vector<pb::Provision> devices;
  const auto connections = connectionsOf(user);
  std::lock_guard lock(mutex_);
  for (const auto& connection : connections) devices.push_back(connection->device);
  return devices;
}

bool ChatTestServer::kick(const std::string& user, int operation,
                          const std::string& replaceDeviceName, const std::string& reason) {
  return kickDevice(user, "", operation, replaceDeviceName, reason);
}

// Tells the user's devices that they are logged out; an empty resource addresses all of them. The
// message is sent directly and not queued, so an offline user misses it. The connection itself
// stays open until the client or the test ends it.
bool ChatTestServer::kickDevice(const std::string& user, const std::string& resource, int operation,
                                const std::string& replaceDeviceName, const std::string& reason) {
  pb::StatisticsBody body;
  body.set_operation(static_cast<pb::StatisticsBody::Operation>(operation));
  if (!replaceDeviceName.empty()) body.set_replace_device_name(replaceDeviceName);
  if (!reason.empty()) body.set_reason(reason);
  pb::CommSyncDL download;
  download.mutable_status()->set_error_code(pb::Status::OK);
  pb::Meta* meta = download.add_metas();
  {
    std::lock_guard lock(mutex_);
    meta->set_id(nextServerId_++);
  }
  meta->set_ns(pb::Meta::STATISTIC);
  meta->set_timestamp(nowMillis());
  meta->set_payload(body.SerializeAsString());
  bool kicked = false;
  for (const auto& connection : connectionsOf(user)) {
    if (!resource.empty() && resourceOf(*connection) != resource) continue;
    send(*connection, pb::Plexo::SYNC, download.SerializeAsString(), true);
    kicked = true;
  }
  return kicked;
}

// Sends the new address as an unread answer with status REDIRECT that the client did not ask for.
// False means the user has no logged-in connection.
bool ChatTestServer::redirect(const std::string& user, const std::string& host, int port) {
  pb::CommUnreadDL answer;
  auto* status = answer.mutable_status();
  status->set_error_code(pb::Status::REDIRECT);
  auto* entry = status->add_redirect_info();
  entry->set_host(host);
  entry->set_port(static_cast<uint32_t>(port));
  const auto connections = connectionsOf(user);
  for (const auto& connection : connections) {
    send(*connection, pb::Plexo::UNREAD, answer.SerializeAsString(), true);
  }
  return !connections.empty();
}

// Puts the bytes on the wire as they are, without length prefix, encryption or compression, which
// lets a test send broken or partial frames.
bool ChatTestServer::sendRaw(const std::string& user, const std::string& bytes) {
  const auto connections = connectionsOf(user);
  for (const auto& connection : connections) {
    {
      std::lock_guard lock(connection->outLock);
      connection->outbox += bytes;
    }
    const char wake = 1;
    (void)!::write(connection->wake[1], &wake, 1);
  }
  return !connections.empty();
}

void ChatTestServer::dropConnections(const std::string& user) {
  // Only shuts the socket down. The connection's thread notices, cleans up and closes it, so the
  // user may still count as online for a moment after this returns.
  for (const auto& connection : connectionsOf(user)) ::shutdown(connection->fd, SHUT_RDWR);
}

// Waits until the condition holds or time runs out. The condition is called without the mutex, so
// it may use the server's own getters.
bool ChatTestServer::waitUntil(const std::function<bool()>& condition,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      // Noted before the condition is evaluated: a change that falls between the check and the
      // wait makes generation_ differ, so the wait returns at once instead of missing it.
      seen = generation_;
    }
    if (condition()) return true;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      lock.unlock();
      // One last look after the timeout, which also covers a condition that depends on something
      // the server does not signal.
      return condition();
    }
  }
}

bool ChatTestServer::isOnline(const std::string& user) const { return !connectionsOf(user).empty(); }

// Counts successful logins since the server was created; refused attempts are not included.
int ChatTestServer::loginCount(const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto it = logins_.find(user);
  return it == logins_.end() ? 0 : it->second;
}

size_t ChatTestServer::queuedCount(const std::string& user) const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  // The key with an empty resource is the common prefix of all the user's device keys, the offline
  // one included. Its separator keeps "u1" from matching "u10". Pages sent but not yet confirmed
  // are not counted.
  const std::string prefix = deviceKey(user, "");
  for (const auto& [device, queues] : queues_) {
    if (device.compare(0, prefix.size(), prefix) != 0) continue;
    for (const auto& [key, queue] : queues) count += queue.metas.size();
  }
  return count;
}

std::vector<pb::Meta> ChatTestServer::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::optional<std::string> ChatTestServer::unwrapSessionKey(const std::string& privateKeyPem,
                                                           const std::string& wrapped) {
  return rsaUnwrap(privateKeyPem, wrapped);
}

int ChatTestServer::duplicateUploads() const {
  std::lock_guard lock(mutex_);
  return duplicateUploads_;
}

std::vector<int> ChatTestServer::receivedCommands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

// Adds up messages from queue pulls and from history pages alike.
int ChatTestServer::pulledMetas(const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto it = pulledMetas_.find(user);
  return it == pulledMetas_.end() ? 0 : it->second;
}

// Ended connections stay in the list until stop, so this is the number accepted so far and not the
// number open; isOnline tells about the present.
int ChatTestServer::connectionCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

// ---- History roaming and conversation events ----------------------------------------------------

void ChatTestServer::setRoamingHistory(const std::string& user, const std::string& peer,
                                       std::vector<pb::Meta> metas) {
  // Sorted by id, the order in which history is paged. The call replaces whatever was stored for
  // this pair of user and peer, and the peer's own history is not changed.
  std::sort(metas.begin(), metas.end(),
            [](const pb::Meta& a, const pb::Meta& b) { return a.id() < b.id(); });
  std::lock_guard lock(mutex_);
  roaming_[user][peer] = std::move(metas);
}

size_t ChatTestServer::roamingPullCount() const {
  std::lock_guard lock(mutex_);
  return roamingPulls_;
}

void ChatTestServer::setHoldRoaming(bool hold) {
  std::lock_guard lock(mutex_);
  holdRoaming_ = hold;
  // Signals in both cases, though only a release lets a waiting pull go on.
  changed_.notify_all();
}

void ChatTestServer::setRoamingScript(RoamingScript script) {
  std::lock_guard lock(mutex_);
  roamingScript_ = std::move(script);
}

size_t ChatTestServer::roamingPullsArrived() const {
  std::lock_guard lock(mutex_);
  return roamingPullsArrived_;
}

std::map<std::string, std::vector<pb::Meta>> ChatTestServer::roamingHistoryOf(const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto found = roaming_.find(user);
  if (found == roaming_.end()) return {};
  // Works on a copy, so sorting does not alter the stored order and the caller can use the result
  // without the lock.
  auto history = found->second;
  for (auto& [peer, metas] : history) {
    std::sort(metas.begin(), metas.end(), [](const pb::Meta& a, const pb::Meta& b) { return a.id() < b.id(); });
  }
  return history;
}

// Removes matching messages from this user's view of the conversation only; the peer keeps its
// copies. The predicate runs with the mutex held, so it must not call back into the server.
void ChatTestServer::removeRoamingHistory(const std::string& user, const std::string& peer,
                                          const std::function<bool(const pb::Meta&)>& drop) {
  std::lock_guard lock(mutex_);
  auto byUser = roaming_.find(user);
  if (byUser == roaming_.end()) return;
  auto byPeer = byUser->second.find(peer);
  if (byPeer == byUser->second.end()) return;
  auto& metas = byPeer->second;
  metas.erase(std::remove_if(metas.begin(), metas.end(), drop), metas.end());
}

void ChatTestServer::clearRoamingHistory(const std::string& user) {
  std::lock_guard lock(mutex_);
  roaming_.erase(user);
}

// Answers a history pull with one page by message id. The history is only read, so the same page
// can be pulled again, unlike with the queues.
void ChatTestServer::handleRoam(Connection& c, const pb::CommSyncUL& upload) {
  pb::CommSyncDL answer;
  answer.set_timestamp(nowMillis());
  answer.set_meta_id(upload.meta().id());
  answer.set_is_roam(true);
  *answer.mutable_queue() = upload.queue();
  answer.mutable_status()->set_error_code(pb::Status::OK);
  const uint64_t key = upload.key();
  const bool newer = upload.roam_config().is_positive();
  // A request without a page size still gets one message, so paging moves forward.
  const size_t count = std::max<uint64_t>(1, upload.roam_config().pull_number());
  RoamingScript script;
  std::string user;
  {
    std::lock_guard lock(mutex_);
    ++roamingPulls_;
    std::vector<pb::Meta> history;
    user = c.user;
    auto byUser = roaming_.find(user);
    if (byUser != roaming_.end()) {
      auto byPeer = byUser->second.find(upload.queue().name());
      if (byPeer != byUser->second.end()) history = byPeer->second;
    }
    // Messages are stored in order of arrival, which can differ from id order when several
    // connections upload at once.
    std::sort(history.begin(), history.end(),
              [](const pb::Meta& a, const pb::Meta& b) { return a.id() < b.id(); });
    std::vector<pb::Meta> candidates;
    for (const auto& meta : history) {
      // The key is exclusive: it names the last id the client has already seen. Zero means no
      // limit, so paging starts at the newest end, or at the oldest when going forward.
      if (key == 0 || (newer ? meta.id() > key : meta.id() < key)) candidates.push_back(meta);
    }
    std::vector<pb::Meta> page;
    if (newer) {
      page.assign(candidates.begin(), candidates.begin() + std::min(count, candidates.size()));
    } else {
      // Going back takes the end of the candidates, still in ascending order. With ids 1 to 5 and
      // a count of 2, key 0 gives 4 and 5 with next key 4, then 2 and 3 with next key 2, and
      // finally 1 as the last page.
      page.assign(candidates.end() - std::min(count, candidates.size()), candidates.end());
    }
    for (const auto& meta : page) *answer.add_metas() = meta;
    const bool last = page.size() == candidates.size();
    answer.set_is_last(last);
    if (!last && !page.empty()) answer.set_next_key(newer ? page.back().id() : page.front().id());
    script = roamingScript_;
    ++generation_;
    changed_.notify_all();
  }
  // Called without the lock, just before the answer is serialized.
  if (script) script(user, answer);
  send(c, pb::Plexo::SYNC, answer.SerializeAsString(), true);
  std::lock_guard lock(mutex_);
  pulledMetas_[c.user] += answer.metas_size();
  ++generation_;
  changed_.notify_all();
}

// Sends a conversation event straight to the connected devices; nothing is kept for a user who is
// offline, and false reports that.
bool ChatTestServer::pushConversationEvent(const std::string& user, const std::string& dataJson) {
  // Every device of the user gets its own copy (the user's queues go to whichever device pulls
  // them first), as an unsolicited download.
  pb::CommSyncDL download;
  download.set_timestamp(nowMillis());
  download.mutable_status()->set_error_code(pb::Status::OK);
  pb::Meta* meta = download.add_metas();
  {
    std::lock_guard lock(mutex_);
    // Notices have a number range and counter of their own, so they do not use up the server ids
    // given to messages.
    meta->set_id(900000 + nextNoticeId_++);
  }
  meta->set_ns(pb::Meta::NOTIFY);
  meta->mutable_from()->set_name("tenvik_notice");
  meta->mutable_to()->set_name(user);
  meta->set_timestamp(download.timestamp());
  // The data is inserted as it stands and therefore has to be valid JSON already.
  meta->set_payload(R"({"type":"conv","data":)" + dataJson + "}");
  const auto connections = connectionsOf(user);
  for (const auto& connection : connections) {
    send(*connection, pb::Plexo::SYNC, download.SerializeAsString(), true);
  }
  return !connections.empty();
}

// The type is placed between quotes without escaping, so it must not contain quotes or
// backslashes; the data must be complete JSON.
bool ChatTestServer::pushNotify(const std::string& user, const std::string& type, const std::string& dataJson) {
  return pushNotifyPayload(user, R"({"type":")" + type + R"(","data":)" + dataJson + "}");
}

// Sends the given payload to the user's connected devices, except for the one named by
// skipResource. False means that no device was addressed.
bool ChatTestServer::pushNotifyPayload(const std::string& user, const std::string& payloadJson,
                                       const std::string& skipResource) {
  pb::CommSyncDL download;
  download.set_timestamp(nowMillis());
  download.mutable_status()->set_error_code(pb::Status::OK);
  pb::Meta* meta = download.add_metas();
  {
    std::lock_guard lock(mutex_);
    meta->set_id(900000 + nextNoticeId_++);
  }
  meta->set_ns(pb::Meta::NOTIFY);
  meta->mutable_from()->set_name("tenvik_notice");
  meta->mutable_to()->set_name(user);
  meta->set_timestamp(download.timestamp());
  meta->set_payload(payloadJson);
  bool sent = false;
  for (const auto& connection : connectionsOf(user)) {
    if (!skipResource.empty() && resourceOf(*connection) == skipResource) continue;
    send(*connection, pb::Plexo::SYNC, download.SerializeAsString(), true);
    sent = true;
  }
  return sent;
}

// Searches all histories for the id and takes sender and recipient from the first copy found. The
// copies of a message carry the same names, so it does not matter whose history it is in. Messages
// outside the history give no result.
std::optional<std::pair<std::string, std::string>> ChatTestServer::partiesOf(uint64_t serverId) const {
  std::lock_guard lock(mutex_);
  for (const auto& [user, peers] : roaming_) {
    for (const auto& [peer, metas] : peers) {
      for (const auto& meta : metas) {
        if (meta.id() == serverId) return std::make_pair(meta.from().name(), meta.to().name());
      }
    }
  }
  return std::nullopt;
}

// Knows the messages that routeToGroup sent to a group's members; for other ids, one-to-one
// messages among them, it returns nothing.
std::optional<std::string> ChatTestServer::groupOf(uint64_t serverId) const {
  std::lock_guard lock(mutex_);
  auto found = groupReads_.find(serverId);
  if (found == groupReads_.end()) return std::nullopt;
  return found->second.groupId;
}

// A router is asked about one-to-one messages as well, before the address is looked at; returning
// no list leaves the message to the normal routing.
void ChatTestServer::setGroupRouter(GroupRouter router) {
  std::lock_guard lock(mutex_);
  groupRouter_ = std::move(router);
}

}  // namespace tenvik::test
