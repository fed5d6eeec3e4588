/*
 * Create flattens a Config into the plain C structure, makes the qmo handle from it and wraps the
 * handle in a shared object. Calls then go straight down through the handle, while its output
 * comes back through three static functions, which find the object in the handle's user data and
 * call the matching callable of config_. An event whose callable is not set is dropped.
 */
#include "transport/utils/crypto/ssl_engine.h"

namespace quaro::utils::crypto {

std::shared_ptr<SslEngine> SslEngine::Create(Config config) {
  // The pointer arrays borrow the characters of config's own strings, so config may be moved from
  // only after the create call has returned.
  std::vector<const char*> ciphers;
  for (const std::string& cipher : config.ciphers) ciphers.push_back(cipher.c_str());
  std::vector<const char*> roots;
  for (const std::string& root : config.root_certs) roots.push_back(root.c_str());
  std::vector<const char*> hosts;
  for (const std::string& host : config.verify_hosts) hosts.push_back(host.c_str());

  qmo_ssl_engine_config_t c{};
  c.client_mode = config.client_mode ? 1 : 0;
  c.min_version = config.min_version;
  c.max_version = config.max_version;
  c.ciphers = ciphers.empty() ? nullptr : ciphers.data();
  c.cipher_count = static_cast<int32_t>(ciphers.size());
  c.root_certs = roots.empty() ? nullptr : roots.data();
  c.root_cert_count = static_cast<int32_t>(roots.size());
  c.verify_host = config.verify_host.empty() ? nullptr : config.verify_host.c_str();
  c.verify_host_count = static_cast<int32_t>(hosts.size());
  c.verify_hosts = hosts.empty() ? nullptr : hosts.data();
  c.server_name = config.server_name.empty() ? nullptr : config.server_name.c_str();
  c.ignore_verify = config.ignore_cert_errors ? 1 : 0;
  c.on_app_data = &SslEngine::OnAppData;
  c.on_transport_write = &SslEngine::OnTransportWrite;
  c.on_handshake_done = &SslEngine::OnHandshakeDone;
  qmo_ssl_engine_t* handle = qmo_ssl_engine_create(&c);
  if (handle == nullptr) return nullptr;
  return std::shared_ptr<SslEngine>(new SslEngine(handle, std::move(config)));
}

SslEngine::SslEngine(qmo_ssl_engine_t* handle, Config config) : handle_(handle), config_(std::move(config)) {
  // All three callbacks reach the object through this raw pointer, so its address must not change
  // while the handle lives.
  qmo_ssl_engine_set_user_data(handle_, this);
}

// The body runs before config_ is destroyed, so a callback made during the destroy call would
// still find its callables.
SslEngine::~SslEngine() { qmo_ssl_engine_destroy(handle_); }

int SslEngine::Handshake() { return qmo_ssl_engine_handshake(handle_); }

void SslEngine::OnTransportData(const uint8_t* data, size_t length) {
  qmo_ssl_engine_on_io_read(handle_, data, length);
}

int SslEngine::WriteApplicationData(const uint8_t* data, size_t length) {
  return qmo_ssl_engine_engine_write(handle_, data, length);
}

void SslEngine::OnAppData(qmo_ssl_engine_t* handle, const uint8_t* data, size_t length) {
  auto* self = static_cast<SslEngine*>(qmo_ssl_engine_get_user_data(handle));
  if (self == nullptr || data == nullptr || length == 0 || !self->config_.on_application_data) return;
  self->config_.on_application_data(data, length);
}

size_t SslEngine::OnTransportWrite(qmo_ssl_engine_t* handle, const uint8_t* data, size_t length) {
  auto* self = static_cast<SslEngine*>(qmo_ssl_engine_get_user_data(handle));
  // Calling an empty std::function would throw, so a missing callable is reported to the engine as
  // 0 bytes taken.
  if (self == nullptr || data == nullptr || length == 0 || !self->config_.on_transport_write) return 0;
  return self->config_.on_transport_write(data, length);
}

void SslEngine::OnHandshakeDone(qmo_ssl_engine_t* handle, int ok, int64_t verify_result) {
  auto* self = static_cast<SslEngine*>(qmo_ssl_engine_get_user_data(handle));
  if (self == nullptr || !self->config_.on_handshake_done) return;
  self->config_.on_handshake_done(ok != 0, verify_result);
}

}  // namespace quaro::utils::crypto
