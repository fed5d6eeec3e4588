#include "transport/transport/tls_handler.h"

namespace quaro::transport {

TlsHandler::~TlsHandler() { Free(); }

void TlsHandler::Free() {
  engine_.reset();
  state_ = kDisconnected;
}

bool TlsHandler::Initialize(const CryptoConfig& crypto) {
  Free();
  utils::crypto::SslEngine::Config config;
  config.verify_host = crypto.verify_domain;
  config.verify_hosts = crypto.alt_verify_domains;
  config.server_name = crypto.sni;
  config.root_certs = crypto.root_certs;
  config.ignore_cert_errors = crypto.ignore_certificate;
  config.on_application_data = [this](const uint8_t* data, size_t length) {
    if (observer_) observer_->OnDecryptedData(reinterpret_cast<const char*>(data), length);
  };
  config.on_transport_write = [this](const uint8_t* data, size_t length) -> size_t {
    // A refusal (-14), or -1 without an observer, goes back as it is; the engine's stream reads
    // it as the negative write result it was.
    if (observer_ == nullptr) return static_cast<size_t>(-1);
    return static_cast<size_t>(observer_->OnEncryptedData(reinterpret_cast<const char*>(data), length));
  };
  config.on_handshake_done = [this](bool ok, long long verify_result) {
    state_ = ok ? kConnected : kBroken;
    if (observer_) observer_->OnTlsConnect(ok, ok ? 0 : verify_result);
  };
  engine_ = utils::crypto::SslEngine::Create(std::move(config));
  return engine_ != nullptr;
}

bool TlsHandler::Connect() {
  if (!engine_ || state_ != kDisconnected) return false;
  state_ = kConnecting;
  // Keeps the engine alive should the observer drop this handler from inside a callback.
  auto engine = engine_;
  engine->Handshake();
  return true;
}

int TlsHandler::ReceiveData(const char* data, size_t length) {
  if (!engine_ || state_ == kDisconnected) return 0;
  auto engine = engine_;
  engine->OnTransportData(reinterpret_cast<const uint8_t*>(data), length);
  return static_cast<int>(length);
}

int TlsHandler::SendData(const char* data, size_t length) {
  if (!engine_ || state_ != kConnected) return 0;
  auto engine = engine_;
  return engine->WriteApplicationData(reinterpret_cast<const uint8_t*>(data), length);
}

}  // namespace quaro::transport
