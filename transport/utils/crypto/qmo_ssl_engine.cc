// The flat qmo_ TLS engine functions over SslEngine.
#include "transport/utils/crypto/qmo_ssl_engine.h"
#include "transport/utils/crypto/qmo_ssl_engine_testing.h"

#include <memory>

#include "transport/utils/crypto/sslengine.h"

using quaro::utils::crypto::internal::SslEngine;

// The object behind the opaque C handle. It owns a share of the session and keeps the caller's
// callbacks beside it, so the session's own callbacks need only the handle's address to reach
// them. The callbacks stay null unless a config supplies them.
struct qmo_ssl_engine_s {
  std::shared_ptr<SslEngine> engine;
  qmo_ssl_engine_app_data_cb on_app_data = nullptr;
  qmo_ssl_engine_transport_write_cb on_transport_write = nullptr;
  qmo_ssl_engine_handshake_done_cb on_handshake_done = nullptr;
  void* user_data = nullptr;
};

namespace {

// Tolerates a null array, a zero or negative count and null entries: {"A", null, "B"} with count 3
// appends just "A" and "B". Entries are appended, so whatever the container held before stays in
// front.
template <typename Container>
void AddStrings(Container& out, const char* const* strings, int32_t count) {
  for (int32_t i = 0; strings != nullptr && i < count; ++i) {
    if (strings[i] != nullptr) out.emplace_back(strings[i]);
  }
}

}  // namespace

extern "C" {

qmo_ssl_engine_t* qmo_ssl_engine_create(const qmo_ssl_engine_config_t* config) {
  auto handle = std::make_unique<qmo_ssl_engine_t>();
  SslEngine::Config internal;
  if (config != nullptr) {
    internal.client_mode = config->client_mode != 0;
    internal.ignore_verification = config->ignore_verify != 0;
    internal.min_version = config->min_version;
    internal.max_version = config->max_version;
    AddStrings(internal.ciphers, config->ciphers, config->cipher_count);
    AddStrings(internal.root_certificates, config->root_certs, config->root_cert_count);
    if (config->verify_host) internal.verify_host = config->verify_host;
    AddStrings(internal.verify_hosts, config->verify_hosts, config->verify_host_count);
    if (config->server_name) internal.server_name = config->server_name;
    handle->on_app_data = config->on_app_data;
    handle->on_transport_write = config->on_transport_write;
    handle->on_handshake_done = config->on_handshake_done;
  }
  // The three lambdas capture this plain address, which stays the same when release() later hands
  // the handle to the caller. The handle must therefore outlive every callback, which is why
  // destroy detaches the session before deleting it.
  qmo_ssl_engine_t* raw = handle.get();
  internal.on_application_data = [raw](const uint8_t* data, size_t length) {
    if (raw->on_app_data) raw->on_app_data(raw, data, length);
  };
  // With no write callback set, the session is told that 0 bytes were taken.
  internal.on_transport_write = [raw](const uint8_t* data, size_t length) -> size_t {
    return raw->on_transport_write ? raw->on_transport_write(raw, data, length) : 0;
  };
  internal.on_handshake_done = [raw](bool ok, int64_t verify_result) {
    if (raw->on_handshake_done) raw->on_handshake_done(raw, ok ? 1 : 0, verify_result);
  };
  handle->engine = SslEngine::Create(std::move(internal));
  // The unique_ptr still owns the handle here, so a failed creation frees it.
  if (!handle->engine) return nullptr;
  return handle.release();
}

void qmo_ssl_engine_destroy(qmo_ssl_engine_t* engine) {
  if (engine == nullptr) return;
  // A call of this engine may be running (destroy from inside a callback): it keeps the session
  // alive until it returns, and calls nothing more.
  engine->engine->Detach();
  delete engine;
}

void qmo_ssl_engine_set_user_data(qmo_ssl_engine_t* engine, void* user_data) {
  if (engine) engine->user_data = user_data;
}
void* qmo_ssl_engine_get_user_data(qmo_ssl_engine_t* engine) { return engine ? engine->user_data : nullptr; }

int qmo_ssl_engine_handshake(qmo_ssl_engine_t* engine) {
  if (engine == nullptr) return 0;
  auto session = engine->engine;  // survives a destroy from a callback
  return session->Handshake() ? 1 : 0;
}

int qmo_ssl_engine_on_io_read(qmo_ssl_engine_t* engine, const uint8_t* data, size_t length) {
  if (engine == nullptr) return 0;
  // The local share matters here too: incoming bytes can lead to a callback that destroys the
  // handle, and engine must not be touched after the call below.
  auto session = engine->engine;
  session->OnTransportData(data, length);
  // Says just that the bytes were handed over; how the session fared is not part of this result.
  return 1;
}

int qmo_ssl_engine_engine_write(qmo_ssl_engine_t* engine, const uint8_t* data, size_t length) {
  if (engine == nullptr) return 0;
  auto session = engine->engine;
  // Passed through unchanged, so a negative result stays distinct from the 0 of a null handle.
  return session->WriteApplicationData(data, length);
}

}  // extern "C"

namespace quaro::utils::crypto::testing {

// The null test comes first because the session is dereferenced to reach the internal function of
// the same name, which does the loading and gives the result.
bool UseServerIdentity(qmo_ssl_engine_t* engine, const std::string& chain, const std::string& key) {
  return engine != nullptr && internal::UseServerIdentity(*engine->engine, chain, key);
}

}  // namespace quaro::utils::crypto::testing
