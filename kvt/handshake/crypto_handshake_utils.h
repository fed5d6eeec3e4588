// Stateless steps both handshakes share: putting the crypto parameter map into a handshake
// packet, deriving a connection's crypter pair from a key exchange and the two nonces, and
// sealing or opening the early data a handshake packet carries.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kvt/base/kvt_tag_value_map.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/packet_number.h"
#include "kvt/crypto/shared_key_interface.h"
#include "kvt/crypto/synchronous_key_exchange.h"
#include "kvt/protocol/crypter.h"
#include "kvt/protocol/initial_packet.h"

namespace quaro::kvt {

class CryptoHandshakeUtils {
 public:
  // The associated data of every early-data seal; both peers use these 14 bytes.
  static constexpr std::string_view kEarlyDataTag = "KVT early data";

  // Stores |crypto_info| serialised as |packet|'s CPTO tag.
  static void FillCryptoInfo(const KvtTagValueMap& crypto_info, InitialPacket* packet);
  // Derives, for |perspective|, the pair of |exchange| with the peer's parameters |peer_info|
  // (PUBS, NONC, KEXS, AEAD) and the own |own_info| (AEAD, NONC); null, with a log line, when a
  // parameter is missing, the two sides disagree, or the exchange or derivation fails.
  static std::shared_ptr<CrypterPair> DeriveCryptoPairForClient(const SynchronousKeyExchange& exchange,
                                                                const KvtTagValueMap& own_info,
                                                                const KvtTagValueMap& peer_info,
                                                                Perspective perspective);
  // Derives the server's pair from |shared_key|, the client nonce of |client_hello|'s CPTO and
  // the cipher and nonce of |server_config|; null when one is missing or derivation fails.
  static std::shared_ptr<CrypterPair> DeriveCryptoPairForServer(const SharedKeyInterface& shared_key,
                                                                const InitialPacket& client_hello,
                                                                const KvtTagValueMap& server_config);
  // Seals |plaintext| as early data of the handshake packet |packet_number|; empty without an
  // encrypter, for empty plaintext, or on failure.
  static std::vector<uint8_t> EncryptEarlyData(const CrypterPair* crypters, PacketNumber packet_number,
                                               const std::vector<uint8_t>& plaintext);
  // Opens the early data |ciphertext| of the handshake packet |packet_number|; empty without a
  // decrypter, for empty input, or (with a log line) when it does not open.
  static std::vector<uint8_t> DecryptEarlyData(const CrypterPair* crypters, PacketNumber packet_number,
                                               const std::vector<uint8_t>& ciphertext);
};

}  // namespace quaro::kvt
