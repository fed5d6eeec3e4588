// A TLS session over a byte pipe it does not own: the caller feeds the bytes that arrive from the
// network, and the engine hands back, through callables, the bytes to send, the decrypted data
// and the outcome of the handshake. No sockets, timers or threads. Used by the flat
// qmo_ssl_engine_ functions and, through them, the TCP transport's TLS handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace quaro::utils::crypto::internal {

// Protocol versions a configuration names (0 SSL 3.0 ... 4 TLS 1.3).
enum SSLVersion : int32_t { kSsl30 = 0, kTls10 = 1, kTls11 = 2, kTls12 = 3, kTls13 = 4 };

class SslEngine {
 public:
  struct Config {
    bool client_mode = true;
    int32_t min_version = kSsl30;
    int32_t max_version = kTls12;
    std::vector<std::string> ciphers;          // standard cipher-suite names
    std::list<std::string> root_certificates;  // PEM texts trusted besides the built-in roots
    std::string verify_host;                   // name (or IP address) the server certificate must match
    std::vector<std::string> verify_hosts;     // further accepted names
    std::string server_name;                   // sent as the server name indication
    bool ignore_verification = false;          // certificate errors do not stop the handshake
    std::function<void(const uint8_t*, size_t)> on_application_data;
    std::function<size_t(const uint8_t*, size_t)> on_transport_write;
    std::function<void(bool, int64_t)> on_handshake_done;
  };

  // Makes an engine for |config|; empty for version values outside 0..4 or when the library
  // cannot make the context, the session or the certificate store.
  static std::shared_ptr<SslEngine> Create(Config config);

  SslEngine() = default;
  virtual ~SslEngine() = default;
  SslEngine(const SslEngine&) = delete;
  SslEngine& operator=(const SslEngine&) = delete;

  // Starts the handshake (a client sends its first flight at once); true while it waits for data.
  virtual bool Handshake() = 0;
  // Takes |length| bytes of |data| from the network, cutting them into records and driving the
  // session one record at a time.
  virtual void OnTransportData(const uint8_t* data, size_t length) = 0;
  // Encrypts |length| bytes of |data| and sends the records; returns the bytes taken, -1 before
  // the handshake ended, 0 or less on failure.
  virtual int WriteApplicationData(const uint8_t* data, size_t length) = 0;
  // Drops the callables: nothing is called any more, also from inside a running call.
  virtual void Detach() = 0;
};

// Test seam: the certificate chain |chain| (PEM, leaf first) and private key |key| (PEM) that a
// server-mode |engine| presents, before its handshake; false for a client engine or when either
// does not load.
bool UseServerIdentity(SslEngine& engine, const std::string& chain, const std::string& key);

}  // namespace quaro::utils::crypto::internal
