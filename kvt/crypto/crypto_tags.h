// The tags that name the kvt handshake's algorithms and crypto parameters: the packet ciphers
// (AEAD), the key exchanges and the entries of a crypto parameter map. Shared by the ciphers, the
// key exchanges, the server configurations and both handshakes.
#pragma once

#include "kvt/base/kvt_tag.h"

namespace quaro::kvt {

// Packet ciphers: AES-128-GCM with a 12-byte tag, and AES-128-CBC with PKCS#7 padding.
inline constexpr KvtTag kAESG = MakeKvtTag('A', 'E', 'S', 'G');
inline constexpr KvtTag kTAES = MakeKvtTag('T', 'A', 'E', 'S');

// Key exchanges: ECDH over NIST B-163, over secp256r1 with raw points, and over P-256 through
// the transport library's key pairs.
inline constexpr KvtTag kTIDH = MakeKvtTag('T', 'I', 'D', 'H');
inline constexpr KvtTag kMECC = MakeKvtTag('M', 'E', 'C', 'C');
inline constexpr KvtTag kP256 = MakeKvtTag('P', '2', '5', '6');

// Entries of a crypto parameter map (a client's offer or a server configuration).
inline constexpr KvtTag kAEAD = MakeKvtTag('A', 'E', 'A', 'D');  // u32: the packet cipher
inline constexpr KvtTag kKEXS = MakeKvtTag('K', 'E', 'X', 'S');  // u32: the key exchange
inline constexpr KvtTag kPUBS = MakeKvtTag('P', 'U', 'B', 'S');  // the public value
inline constexpr KvtTag kNONC = MakeKvtTag('N', 'O', 'N', 'C');  // the 32-byte nonce
inline constexpr KvtTag kSCID = MakeKvtTag('S', 'C', 'I', 'D');  // the server configuration id

}  // namespace quaro::kvt
