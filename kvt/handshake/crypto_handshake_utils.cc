/*
 * Turns exchanged crypto parameters into keys and uses those keys for early data. Each derivation
 * gathers its tags first, gives null if one is missing, and passes the nonces to
 * CryptoUtils::DeriveKeys as client then server, which both ends must do alike to arrive at
 * matching keys. The early-data calls wrap the pair's encrypter and decrypter, and report failure
 * as an empty vector, so callers cannot tell a failed call from empty input.
 */
#include "kvt/handshake/crypto_handshake_utils.h"

#include "kvt/base/kvt_logging.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/crypto_utils.h"
#include "kvt/handshake/handshake_tags.h"

namespace quaro::kvt {

// If serialising fails the packet is left without a CPTO tag and nothing is reported.
void CryptoHandshakeUtils::FillCryptoInfo(const KvtTagValueMap& crypto_info, InitialPacket* packet) {
  memory::MemSlice serialized;
  if (packet == nullptr || !crypto_info.SerializeTo(&serialized)) return;
  packet->set_tag(kCPTO, std::string_view(reinterpret_cast<const char*>(serialized.Data()), serialized.Length()));
}

// |perspective| can also be kServer: in a simultaneous open both ends start as clients, and one of
// them then takes the server's side.
std::shared_ptr<CrypterPair> CryptoHandshakeUtils::DeriveCryptoPairForClient(const SynchronousKeyExchange& exchange,
                                                                             const KvtTagValueMap& own_info,
                                                                             const KvtTagValueMap& peer_info,
                                                                             Perspective perspective) {
  std::string_view peer_public;
  std::string_view peer_nonce;
  std::string_view own_nonce;
  uint32_t peer_key_exchange = 0;
  uint32_t peer_aead = 0;
  uint32_t own_aead = 0;
  if (!peer_info.get_tag(kPUBS, &peer_public) || !peer_info.get_tag(kNONC, &peer_nonce) ||
      !peer_info.get_tag(kKEXS, &peer_key_exchange) || !peer_info.get_tag(kAEAD, &peer_aead) ||
      !own_info.get_tag(kAEAD, &own_aead) || !own_info.get_tag(kNONC, &own_nonce)) {
    KVT_LOG(2) << "crypto info not valid in config " << peer_info;
    return nullptr;
  }
  // The peer must have chosen the same key exchange and the same cipher as this end. There is no
  // fallback to another algorithm, since the public value sent belongs to one exchange type.
  if (peer_key_exchange != exchange.type() || peer_aead != own_aead) {
    KVT_LOG(2) << "crypto params negotiation fail, aead: " << KvtTagToString(peer_aead) << ":"
               << KvtTagToString(own_aead) << ", key exchange: " << KvtTagToString(peer_key_exchange) << ":"
               << KvtTagToString(exchange.type()) << ", reconnect";
    return nullptr;
  }
  std::unique_ptr<const SharedKeyInterface> shared_key;
  if (!exchange.CalculateSharedKeySync(peer_public, &shared_key) || !shared_key) {
    KVT_LOG(2) << "crypto key exchange fail";
    return nullptr;
  }
  const bool client = perspective == Perspective::kClient;
  // The nonces are ordered by role, not by who is calling. If this end is the client its own nonce
  // comes first; if it acts as the server the peer's comes first, so both ends feed the same
  // sequence into the derivation.
  const std::string_view client_nonce = client ? own_nonce : peer_nonce;
  const std::string_view server_nonce = client ? peer_nonce : own_nonce;
  auto crypters = std::make_shared<CrypterPair>();
  if (!CryptoUtils::DeriveKeys(*shared_key, own_aead, client_nonce, server_nonce, "", "", perspective,
                               CryptoUtils::Diversification::Never(), crypters.get(), nullptr)) {
    KVT_LOG(2) << "derive symmetric key fail";
    return nullptr;
  }
  return crypters;
}

// The client's nonce travels inside the serialised map in its CPTO tag, so that map has to be
// unpacked first. The cipher comes from the server config alone, and the shared key has already
// been computed by the caller.
std::shared_ptr<CrypterPair> CryptoHandshakeUtils::DeriveCryptoPairForServer(const SharedKeyInterface& shared_key,
                                                                             const InitialPacket& client_hello,
                                                                             const KvtTagValueMap& server_config) {
  std::string_view crypto_bytes;
  KvtTagValueMap client_info;
  std::string_view client_nonce;
  std::string_view server_nonce;
  uint32_t key_exchange = 0;
  uint32_t aead = 0;
  if (!client_hello.get_tag(kCPTO, &crypto_bytes) || !client_info.SerializeFrom(crypto_bytes) ||
      !client_info.get_tag(kNONC, &client_nonce) || !server_config.get_tag(kNONC, &server_nonce) ||
      !server_config.get_tag(kKEXS, &key_exchange) || !server_config.get_tag(kAEAD, &aead)) {
    return nullptr;
  }
  auto crypters = std::make_shared<CrypterPair>();
  if (!CryptoUtils::DeriveKeys(shared_key, aead, client_nonce, server_nonce, "", "", Perspective::kServer,
                               CryptoUtils::Diversification::Never(), crypters.get(), nullptr)) {
    return nullptr;
  }
  return crypters;
}

// The packet number reaches the encrypter as it is. TinyAesEncrypter refuses a number it has
// already sealed, so a second call for the same packet can return an empty vector; keep the first
// result if it has to be sent again.
std::vector<uint8_t> CryptoHandshakeUtils::EncryptEarlyData(const CrypterPair* crypters, PacketNumber packet_number,
                                                            const std::vector<uint8_t>& plaintext) {
  if (crypters == nullptr || !crypters->encrypter || plaintext.empty()) return {};
  // The buffer is sized for the ciphertext, padding or other expansion included, and cut to the
  // bytes written afterwards.
  std::vector<uint8_t> out(crypters->encrypter->GetCiphertextSize(plaintext.size()));
  size_t written = 0;
  if (!crypters->encrypter->EncryptPacket(
          packet_number.value(), strings::StringPiece(kEarlyDataTag.data(), kEarlyDataTag.size()),
          strings::StringPiece(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()),
          reinterpret_cast<char*>(out.data()), &written, out.size())) {
    return {};
  }
  out.resize(written);
  return out;
}

std::vector<uint8_t> CryptoHandshakeUtils::DecryptEarlyData(const CrypterPair* crypters, PacketNumber packet_number,
                                                            const std::vector<uint8_t>& ciphertext) {
  if (crypters == nullptr || !crypters->decrypter || ciphertext.empty()) return {};
  // The buffer has exactly the ciphertext's length because TinyAesDecrypter refuses any other
  // output size; the resize below then drops what was not plaintext.
  std::vector<uint8_t> out(ciphertext.size());
  size_t written = 0;
  // The associated data must equal the sealing side's. Its 14 bytes also fit the 16-byte limit
  // that the TAES ciphers put on associated data.
  if (!crypters->decrypter->DecryptPacket(
          packet_number.value(), strings::StringPiece(kEarlyDataTag.data(), kEarlyDataTag.size()),
          strings::StringPiece(reinterpret_cast<const char*>(ciphertext.data()), ciphertext.size()),
          reinterpret_cast<char*>(out.data()), &written, out.size())) {
    KVT_LOG(2) << "Fail to decrypt early data";
    return {};
  }
  out.resize(written);
  return out;
}

}  // namespace quaro::kvt
