// The certificate verification codes that the qmo_ layer reports (trust evaluation and the TLS
// engine's handshake result), translated from this library's own X.509 verification codes.
#pragma once

#include <cstdint>

namespace quaro::utils::crypto::internal {

// The reported code for the library's X.509 verification result |library_code|: 0 for success,
// the matching code of the reported set (10 expired, 18 self-signed leaf, 19 self-signed root in
// the chain, 20 unable to get the local issuer, ...), 1 (unspecified) for a code it lacks.
int32_t VerifyResultCode(long library_code);

}  // namespace quaro::utils::crypto::internal
