// The flat qmo_ TLS engine functions: one TLS session over a byte pipe that the caller drives
// (bytes in through qmo_ssl_engine_on_io_read, bytes out through the transport-write callback).
// The TCP transport's TLS handler calls them; every function accepts a null handle.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmo_ssl_engine_s qmo_ssl_engine_t;

// Receives decrypted application data.
typedef void (*qmo_ssl_engine_app_data_cb)(qmo_ssl_engine_t* engine, const uint8_t* data, size_t length);
// Sends encrypted bytes to the network; returns the bytes taken.
typedef size_t (*qmo_ssl_engine_transport_write_cb)(qmo_ssl_engine_t* engine, const uint8_t* data, size_t length);
// Reports the end of the handshake (ok 1 or 0) with the certificate verification code, and later
// a fatal alert or broken session (ok 0).
typedef void (*qmo_ssl_engine_handshake_done_cb)(qmo_ssl_engine_t* engine, int ok, int64_t verify_result);

// Versions: 0 SSL 3.0, 1 TLS 1.0, 2 TLS 1.1, 3 TLS 1.2, 4 TLS 1.3.
typedef struct qmo_ssl_engine_config_s {
  int32_t client_mode;                // non-zero: client
  int32_t min_version;
  int32_t max_version;
  const char* const* ciphers;         // standard cipher-suite names, or null for all
  int32_t cipher_count;
  const char* const* root_certs;      // PEM certificates trusted besides the built-in roots
  int32_t root_cert_count;
  const char* verify_host;            // name the server certificate must match, or null
  int32_t verify_host_count;          // number of further accepted names
  const char* const* verify_hosts;
  const char* server_name;            // server name indication, or null
  int32_t ignore_verify;              // non-zero: certificate errors do not stop the handshake
  qmo_ssl_engine_app_data_cb on_app_data;
  qmo_ssl_engine_transport_write_cb on_transport_write;
  qmo_ssl_engine_handshake_done_cb on_handshake_done;
} qmo_ssl_engine_config_t;

// New engine for |config| (null: all defaults, client, TLS up to 1.2); null on failure.
qmo_ssl_engine_t* qmo_ssl_engine_create(const qmo_ssl_engine_config_t* config);
// Releases |engine| without calling any callback; safe from inside a callback of |engine|.
void qmo_ssl_engine_destroy(qmo_ssl_engine_t* engine);
void qmo_ssl_engine_set_user_data(qmo_ssl_engine_t* engine, void* user_data);
void* qmo_ssl_engine_get_user_data(qmo_ssl_engine_t* engine);
// Starts the handshake; 1 while it waits for the peer, 0 on failure or a null handle.
int qmo_ssl_engine_handshake(qmo_ssl_engine_t* engine);
// Feeds |length| bytes of |data| received from the network; 1, or 0 for a null handle.
int qmo_ssl_engine_on_io_read(qmo_ssl_engine_t* engine, const uint8_t* data, size_t length);
// Encrypts and sends |length| bytes of |data|; returns the bytes taken, -1 before the handshake
// ended, 0 or less on failure.
int qmo_ssl_engine_engine_write(qmo_ssl_engine_t* engine, const uint8_t* data, size_t length);

#ifdef __cplusplus
}
#endif
