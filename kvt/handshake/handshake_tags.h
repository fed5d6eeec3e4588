// The tags of the kvt handshake messages (client hello, server hello, client response): crypto
// parameters, proof demand and proof, certificate pieces, zero-RTT, perspective, multipath and
// disguise negotiation. Crypto parameter tags (AEAD, KEXS, PUBS, NONC, SCID) are in crypto_tags.h.
#pragma once

#include "kvt/base/kvt_tag.h"

namespace quaro::kvt {

inline constexpr KvtTag kCPTO = MakeKvtTag('C', 'P', 'T', 'O');  // the crypto parameter map
inline constexpr KvtTag kPDMD = MakeKvtTag('P', 'D', 'M', 'D');  // the client demands a proof
inline constexpr KvtTag kSNI = MakeKvtTag('S', 'N', 'I', '\0');  // the host name of the proof
inline constexpr KvtTag kCCRT = MakeKvtTag('C', 'C', 'R', 'T');  // hashes of the client's held certificates
inline constexpr KvtTag kCCS = MakeKvtTag('C', 'C', 'S', '\0');  // hashes of the client's common sets
inline constexpr KvtTag k0RTT = MakeKvtTag('0', 'R', 'T', 'T');  // established with zero round trips
inline constexpr KvtTag kERTT = MakeKvtTag('E', 'R', 'T', 'T');  // u32: the client's RTT estimate, ms
inline constexpr KvtTag kNELD = MakeKvtTag('N', 'E', 'L', 'D');  // the client response has no early data
inline constexpr KvtTag kP2PP = MakeKvtTag('P', '2', 'P', 'P');  // u32: the sender's own perspective
inline constexpr KvtTag kMLTP = MakeKvtTag('M', 'L', 'T', 'P');  // multipath request / client's address
inline constexpr KvtTag kFGPT = MakeKvtTag('F', 'G', 'P', 'T');  // u32: the disguise header kind
inline constexpr KvtTag kPROF = MakeKvtTag('P', 'R', 'O', 'F');  // the proof (signature)
inline constexpr KvtTag kPEID = MakeKvtTag('P', 'E', 'I', 'D');  // u32: which certificate piece
inline constexpr KvtTag kCRT = MakeKvtTag('C', 'R', 'T', '\xff');  // one certificate piece
inline constexpr KvtTag kREXF = MakeKvtTag('R', 'E', 'X', 'F');  // send your last handshake packet again

}  // namespace quaro::kvt
