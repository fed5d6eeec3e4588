// Test seam of the qmo_ TLS engine, outside its C interface: a server-mode engine for tests that
// run both ends of a session in memory or serve a command-line client.
#pragma once

#include <string>

#include "transport/utils/crypto/qmo_ssl_engine.h"

namespace quaro::utils::crypto::testing {

// Gives the server-mode |engine| the certificate chain |chain| (PEM, leaf first) and the private
// key |key| (PEM) it presents; call it before qmo_ssl_engine_handshake. False for a null or
// client engine, or when either text does not load.
bool UseServerIdentity(qmo_ssl_engine_t* engine, const std::string& chain, const std::string& key);

}  // namespace quaro::utils::crypto::testing
