// The object form of one qmo_ssl_engine_ handle: keeps the handle with a copy of its
// configuration, routes the handle's three C callbacks to the configuration's callables, and
// destroys the handle with itself. The TCP transport's TLS handler owns one per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "transport/utils/crypto/qmo_ssl_engine.h"

namespace quaro::utils::crypto {

class SslEngine {
 public:
  struct Config {
    bool client_mode = true;
    // Versions of the engine's scale (0 SSL 3.0 ... 4 TLS 1.3).
    int min_version = 0;
    int max_version = 3;
    std::vector<std::string> ciphers;
    std::list<std::string> root_certs;
    std::string verify_host;
    std::vector<std::string> verify_hosts;
    std::string server_name;
    bool ignore_cert_errors = false;
    std::function<void(const uint8_t*, size_t)> on_application_data;
    std::function<size_t(const uint8_t*, size_t)> on_transport_write;
    std::function<void(bool ok, long long verify_result)> on_handshake_done;
  };

  // An engine for |config|; empty when the qmo engine cannot be made.
  static std::shared_ptr<SslEngine> Create(Config config);

  ~SslEngine();
  SslEngine(const SslEngine&) = delete;
  SslEngine& operator=(const SslEngine&) = delete;

  // Starts the handshake; the result of qmo_ssl_engine_handshake.
  int Handshake();
  // Feeds |length| bytes of |data| received from the network.
  void OnTransportData(const uint8_t* data, size_t length);
  // Encrypts and sends |length| bytes of |data|; the bytes taken, or 0 or less on failure.
  int WriteApplicationData(const uint8_t* data, size_t length);

 private:
  SslEngine(qmo_ssl_engine_t* handle, Config config);

  static void OnAppData(qmo_ssl_engine_t* handle, const uint8_t* data, size_t length);
  static size_t OnTransportWrite(qmo_ssl_engine_t* handle, const uint8_t* data, size_t length);
  static void OnHandshakeDone(qmo_ssl_engine_t* handle, int ok, int64_t verify_result);

  qmo_ssl_engine_t* handle_;
  Config config_;
};

}  // namespace quaro::utils::crypto
