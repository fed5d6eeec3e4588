#include "transport/utils/crypto/sslengine.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>

#include "transport/utils/crypto/certificate.h"
#include "transport/utils/crypto/root_certificates.h"
#include "transport/utils/crypto/tls_cache.h"
#include "transport/utils/crypto/verify_error.h"

namespace quaro::utils::crypto::internal {
namespace {

constexpr int version_map[] = {SSL3_VERSION, TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};

// Never destroyed: a connection thread may still set up TLS while the process exits.
const std::map<std::string, std::string>& cipher_map() {
  static const std::map<std::string, std::string>& kCipherMap = *new const std::map<std::string, std::string>{
#include "transport/utils/crypto/cipher_names.inc"
  };
  return kCipherMap;
}

// The library's cipher list for the standard names |names|: "ALL" for none, unknown names skipped.
std::string CipherList(const std::vector<std::string>& names) {
  if (names.empty()) return "ALL";
  std::string list;
  for (const std::string& name : names) {
    auto it = cipher_map().find(name);
    if (it == cipher_map().end()) continue;
    if (!list.empty()) list += ",";
    list += it->second;
  }
  return list;
}

bool IsIpAddress(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

int AcceptEveryCertificate(int /*preverified*/, X509_STORE_CTX* /*ctx*/) { return 1; }

// Shared plumbing of the engine: the callables and the record cache.
class SslEngineBase : public SslEngine {
 public:
  explicit SslEngineBase(Config& config)
      : on_application_data_(std::move(config.on_application_data)),
        on_transport_write_(std::move(config.on_transport_write)),
        on_handshake_done_(std::move(config.on_handshake_done)),
        cache_(std::make_shared<TlsCache>()) {}

  void Detach() override {
    detached_ = true;
    on_application_data_ = nullptr;
    on_transport_write_ = nullptr;
    on_handshake_done_ = nullptr;
  }

  // The stream's read side: queued record bytes, oldest first; 0 when nothing is queued.
  size_t ReadData(uint8_t* buffer, size_t length) { return cache_->Read(buffer, length); }

  // The stream's write side: hands the bytes to the transport; -1 without a transport. A
  // transport's negative result comes back through the size_t as itself and stays the write's
  // result; a count above the length asked for is cut to that length.
  int WriteTransportData(const uint8_t* data, size_t length) {
    auto callable = on_transport_write_;
    if (!callable) return -1;
    const size_t taken = callable(data, length);
    const auto result = static_cast<int>(taken);
    return result < 0 ? result : static_cast<int>(std::min(taken, length));
  }

 protected:
  virtual bool OnHandshakeBlockAvailable() = 0;
  virtual bool OnEncryptedDataAvailable() = 0;
  virtual int64_t GetCertVerifyCode() const = 0;

  // Each callable is called through a copy: the callee may detach (and so clear) the original.
  void NotifyHandshakeDone(bool ok) {
    if (auto callable = on_handshake_done_) callable(ok, GetCertVerifyCode());
  }

  void OnApplicationData(const uint8_t* data, size_t length) {
    if (auto callable = on_application_data_) callable(data, length);
  }

  // Cuts |data| into records; each complete record is queued and drives the session before the
  // next one is cut. A plaintext fatal alert stops everything and is reported on every call.
  void CutRecords(const uint8_t* data, size_t length) {
    while (!detached_) {
      if (cache_->CurrentComplete()) {
        if (cache_->CurrentIsFatalAlert()) {
          NotifyHandshakeDone(false);
          return;
        }
        const bool application_data = cache_->CurrentType() == TlsCache::kApplicationData;
        cache_->CommitCurrent();
        if (application_data) {
          OnEncryptedDataAvailable();
        } else {
          OnHandshakeBlockAvailable();
        }
        continue;
      }
      if (data == nullptr || length == 0) return;
      const size_t taken = cache_->Write(data, length);
      data += taken;
      length -= taken;
    }
  }

  bool detached_ = false;

 private:
  std::function<void(const uint8_t*, size_t)> on_application_data_;
  std::function<size_t(const uint8_t*, size_t)> on_transport_write_;
  std::function<void(bool, int64_t)> on_handshake_done_;
  std::shared_ptr<TlsCache> cache_;
};

class SslEngineGeneric final : public SslEngineBase, public std::enable_shared_from_this<SslEngineGeneric> {
 public:
  static constexpr size_t kReadBufferSize = 32768;

  SslEngineGeneric(Config& config, SSL_CTX* ctx, SSL* ssl) : SslEngineBase(config), ctx_(ctx), ssl_(ssl) {}

  ~SslEngineGeneric() override {
    SSL_free(ssl_);  // frees the stream too
    SSL_CTX_free(ctx_);
    BIO_meth_free(method_);
  }

  // Attaches the custom stream to the session; false when the library cannot make it.
  bool AttachStream() {
    method_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qmo tls engine");
    if (method_ == nullptr || BIO_meth_set_write(method_, &StreamWrite) != 1 ||
        BIO_meth_set_read(method_, &StreamRead) != 1 || BIO_meth_set_puts(method_, &StreamPuts) != 1 ||
        BIO_meth_set_gets(method_, &StreamGets) != 1 || BIO_meth_set_ctrl(method_, &StreamCtrl) != 1 ||
        BIO_meth_set_create(method_, &StreamCreate) != 1 || BIO_meth_set_destroy(method_, &StreamDestroy) != 1) {
      return false;
    }
    BIO* bio = BIO_new(method_);
    if (bio == nullptr) return false;
    BIO_set_init(bio, 1);
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    return true;
  }

  bool Handshake() override {
    auto self = shared_from_this();
    return BeginHandshake();
  }

  void OnTransportData(const uint8_t* data, size_t length) override {
    auto self = shared_from_this();
    CutRecords(data, length);
  }

  int WriteApplicationData(const uint8_t* data, size_t length) override {
    auto self = shared_from_this();
    return WriteDecryptedData(data, length);
  }

  // Server mode before the handshake: the certificate chain and private key to present.
  bool UseServerIdentity(const std::string& chain, const std::string& key);

 protected:
  bool OnHandshakeBlockAvailable() override { return ContinueHandshake(); }
  bool OnEncryptedDataAvailable() override { return ContinueHandshake(); }
  int64_t GetCertVerifyCode() const override { return verify_result_; }

 private:
  bool BeginHandshake() { return ssl_ != nullptr && ContinueHandshake(); }

  int WriteDecryptedData(const uint8_t* data, size_t length) {
    if (!finished_) return -1;
    if (data == nullptr || length == 0) return 0;
    ERR_clear_error();
    return SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(length, INT_MAX)));
  }

  // One step: drive the handshake, then hand over every record of data already decryptable.
  // True when the step read data or waits for more.
  bool ContinueHandshake() {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
      if (!finished_) {
        finished_ = true;
        NotifyHandshakeDone(true);
      }
      return DrainApplicationData();
    }
    // The stream answers an empty queue with "retry", so a handshake waiting for the peer shows
    // as a result other than 1 with want-read or want-write; any other error ends it.
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return error == SSL_ERROR_WANT_READ;
    if (finished_) return false;
    finished_ = true;
    verify_result_ = VerifyResultCode(SSL_get_verify_result(ssl_));
    NotifyHandshakeDone(false);
    return false;
  }

  // Reads until the library has no complete record left, so data that arrived with the last
  // handshake records is delivered without waiting for more traffic.
  bool DrainApplicationData() {
    bool read = false;
    while (!detached_) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buffer_, sizeof(buffer_));
      if (n > 0) {
        read = true;
        OnApplicationData(buffer_, static_cast<size_t>(n));
        continue;
      }
      const int error = SSL_get_error(ssl_, n);
      // A fatal alert or a corrupt record ends the session: report it once.
      if (error == SSL_ERROR_SSL && !failed_after_handshake_) {
        failed_after_handshake_ = true;
        NotifyHandshakeDone(false);
      }
      break;
    }
    return read;
  }

  static SslEngineGeneric* EngineOf(BIO* bio) { return static_cast<SslEngineGeneric*>(BIO_get_data(bio)); }

  static int StreamRead(BIO* bio, char* out, int length) {
    BIO_clear_retry_flags(bio);
    SslEngineGeneric* engine = EngineOf(bio);
    if (engine == nullptr || out == nullptr || length <= 0) return -1;
    const size_t n = engine->ReadData(reinterpret_cast<uint8_t*>(out), static_cast<size_t>(length));
    if (n == 0) {
      // Nothing queued yet: "try again later", never end of file.
      BIO_set_retry_read(bio);
      return -1;
    }
    return static_cast<int>(n);
  }

  static int StreamGets(BIO* bio, char* out, int size) { return StreamRead(bio, out, size); }

  static int StreamWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    SslEngineGeneric* engine = EngineOf(bio);
    if (engine == nullptr || data == nullptr || length <= 0) return -1;
    return engine->WriteTransportData(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
  }

  static int StreamPuts(BIO* bio, const char* text) {
    if (text == nullptr) return -1;
    return StreamWrite(bio, text, static_cast<int>(std::strlen(text) + 1));
  }

  static long StreamCtrl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    // Writes go straight to the transport, so a flush always succeeds; nothing else is supported.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
  }

  static int StreamCreate(BIO* /*bio*/) { return 1; }
  static int StreamDestroy(BIO* /*bio*/) { return 1; }

  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO_METHOD* method_ = nullptr;
  bool finished_ = false;
  bool failed_after_handshake_ = false;
  int64_t verify_result_ = 0;
  uint8_t buffer_[kReadBufferSize];
};

// Adds the root texts to a new store for the client's verification; false when no store can be made.
X509_STORE* NewVerifyStore(const std::list<std::string>& configured_roots) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  std::vector<std::string> roots(configured_roots.begin(), configured_roots.end());
  for (const char* pem :
       {GoDaddyRootG2(), OnPremisesRootCA(), DigiCertGlobalRootCA(), DigiCertGlobalRootG2(), GlobalSignRootCAR3()}) {
    roots.emplace_back(pem);
  }
  for (const std::string& pem : roots) {
    auto certificate = Certificate::CreateFromPemContent(pem);
    if (certificate) X509_STORE_add_cert(store, certificate->Get());
  }
  X509_STORE_set_flags(store, X509_V_FLAG_CHECK_SS_SIGNATURE);
  return store;
}

// Loads the server's certificate chain (leaf first) and private key into |ssl|.
bool LoadServerIdentity(SSL* ssl, const std::string& chain, const std::string& key) {
  BIO* bio = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
  if (bio == nullptr) return false;
  bool ok = true;
  bool leaf = true;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ok = ok && (leaf ? SSL_use_certificate(ssl, cert) == 1 : SSL_add1_chain_cert(ssl, cert) == 1);
    leaf = false;
    X509_free(cert);
  }
  BIO_free(bio);
  if (!ok || leaf) return false;
  bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  ok = pkey != nullptr && SSL_use_PrivateKey(ssl, pkey) == 1 && SSL_check_private_key(ssl) == 1;
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

bool SslEngineGeneric::UseServerIdentity(const std::string& chain, const std::string& key) {
  if (SSL_is_server(ssl_) != 1) return false;
  const bool ok = LoadServerIdentity(ssl_, chain, key);
  ERR_clear_error();
  return ok;
}

std::shared_ptr<SslEngine> SslEngine::Create(Config config) {
  const auto valid = [](int32_t v) { return v >= kSsl30 && v <= kTls13; };
  if (!valid(config.min_version) || !valid(config.max_version)) return nullptr;
  ERR_clear_error();
  if (OPENSSL_init_ssl(0, nullptr) != 1) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(config.client_mode ? TLS_client_method() : TLS_server_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, config.ignore_verification ? &AcceptEveryCertificate : nullptr);
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  auto engine = std::make_shared<SslEngineGeneric>(config, ctx, ssl);  // owns ctx and ssl from here
  SSL_set_min_proto_version(ssl, version_map[config.min_version]);
  SSL_set_max_proto_version(ssl, version_map[config.max_version]);
  if (config.client_mode) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  SSL_set_cipher_list(ssl, CipherList(config.ciphers).c_str());
  if (config.client_mode) {
    X509_STORE* store = NewVerifyStore(config.root_certificates);
    if (store == nullptr) return nullptr;
    SSL_set0_verify_cert_store(ssl, store);
  }
  if (!config.server_name.empty()) SSL_set_tlsext_host_name(ssl, config.server_name.c_str());
  if (!config.verify_host.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An IP address is checked against the certificate's IP address names, not its DNS names.
    if (IsIpAddress(config.verify_host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, config.verify_host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, config.verify_host.c_str(), 0);
    }
    for (const std::string& host : config.verify_hosts) X509_VERIFY_PARAM_add1_host(param, host.c_str(), 0);
  }
  if (!engine->AttachStream()) return nullptr;
  ERR_clear_error();
  return engine;
}

bool UseServerIdentity(SslEngine& engine, const std::string& chain, const std::string& key) {
  auto* generic = dynamic_cast<SslEngineGeneric*>(&engine);
  return generic != nullptr && generic->UseServerIdentity(chain, key);
}

}  // namespace quaro::utils::crypto::internal
