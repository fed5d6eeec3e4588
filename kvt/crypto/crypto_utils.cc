/*
 * Derives one set of directional secrets from a shared key and loads them into a new encrypter and
 * decrypter, swapping the client and server halves according to the side. The diversification mode
 * decides whether the server's write key is used as derived, handed over as preliminary, or
 * remixed first. The remaining helpers build a handshake nonce and compute 64-bit hashes; they
 * share no state with the key derivation.
 */
#include "kvt/crypto/crypto_utils.h"

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

namespace {

bool InstallEncrypter(EncrypterInterface* encrypter, std::string_view key, std::string_view nonce_prefix,
                      std::string_view header_protection_key) {
  return encrypter->SetKey(key) && encrypter->SetNoncePrefix(nonce_prefix) &&
         encrypter->SetHeaderProtectionKey(header_protection_key);
}

bool InstallDecrypter(DecrypterInterface* decrypter, std::string_view key, std::string_view nonce_prefix,
                      std::string_view header_protection_key) {
  return decrypter->SetKey(key) && decrypter->SetNoncePrefix(nonce_prefix) &&
         decrypter->SetHeaderProtectionKey(header_protection_key);
}

}  // namespace

// The ciphers are created first because their sizes drive the derivation. After a false return
// |out| may hold ciphers without complete keys and must not be used, while |subkey_secret| is
// written only on success.
bool CryptoUtils::DeriveKeys(const SharedKeyInterface& shared_key, KvtTag aead, std::string_view client_nonce,
                             std::string_view server_nonce, std::string_view /*pre_shared_key*/,
                             std::string_view hkdf_input, Perspective perspective, Diversification diversification,
                             CrypterPair* out, std::string* subkey_secret) {
  if (out == nullptr) return false;
  out->encrypter = EncrypterInterface::Create(aead);
  out->decrypter = DecrypterInterface::Create(aead);
  if (!out->encrypter || !out->decrypter) return false;
  EncrypterInterface* encrypter = out->encrypter.get();
  DecrypterInterface* decrypter = out->decrypter.get();

  // The encrypter's sizes serve both directions, since both ciphers come from the same tag.
  const size_t key_bytes = encrypter->GetKeySize();
  const size_t prefix_bytes = encrypter->GetNoncePrefixSize();
  const size_t subkey_bytes = subkey_secret != nullptr ? shared_key.Length() : 0;

  // Both peers must join the nonces in this order, client first, or their keys differ.
  std::string salt(client_nonce);
  if (!server_nonce.empty()) salt.append(server_nonce);

  auto result = shared_key.DeriveKeys(SharedKeyInterface::kHkdfSha224, salt, hkdf_input, key_bytes, prefix_bytes,
                                      subkey_bytes);
  if (!result) return false;

  const bool server = perspective == Perspective::kServer;
  switch (diversification.mode) {
    case Diversification::kNever:
      // Each side encrypts with its own write secrets and decrypts with the peer's, so the two
      // branches mirror each other.
      if (server) {
        if (!InstallEncrypter(encrypter, result->server_write_key(), result->server_write_iv(),
                              result->server_hp_key()) ||
            !InstallDecrypter(decrypter, result->client_write_key(), result->client_write_iv(),
                              result->client_hp_key())) {
          return false;
        }
      } else if (!InstallEncrypter(encrypter, result->client_write_key(), result->client_write_iv(),
                                   result->client_hp_key()) ||
                 !InstallDecrypter(decrypter, result->server_write_key(), result->server_write_iv(),
                                   result->server_hp_key())) {
        return false;
      }
      break;
    case Diversification::kPending:
      if (server) {
        KVT_LOG(4) << "Pending diversification is only for clients.";
        return false;
      }
      // The client's own direction is complete here. For the server's direction only the write key
      // goes in as preliminary; the nonce prefix and header-protection key use the normal setters.
      if (!InstallEncrypter(encrypter, result->client_write_key(), result->client_write_iv(),
                            result->client_hp_key()) ||
          !decrypter->SetPreliminaryKey(result->server_write_key()) ||
          !decrypter->SetNoncePrefix(result->server_write_iv()) ||
          !decrypter->SetHeaderProtectionKey(result->server_hp_key())) {
        return false;
      }
      break;
    case Diversification::kImmediate: {
      if (!server) {
        KVT_LOG(4) << "Immediate diversification is only for servers.";
        return false;
      }
      if (diversification.nonce == nullptr) return false;
      // Only the server's write key and nonce prefix are replaced by diversified values. Its
      // header-protection key and everything from the client stay as derived.
      std::string key;
      std::string nonce_prefix;
      DecrypterInterface::DiversifyPreliminaryKey(result->server_write_key(), result->server_write_iv(),
                                                  *diversification.nonce, key_bytes, prefix_bytes, &key,
                                                  &nonce_prefix);
      if (!InstallEncrypter(encrypter, key, nonce_prefix, result->server_hp_key()) ||
          !InstallDecrypter(decrypter, result->client_write_key(), result->client_write_iv(),
                            result->client_hp_key())) {
        return false;
      }
      break;
    }
    // The mode is a plain int-based enum, so a value outside the three named ones can arrive and
    // is refused.
    default:
      return false;
  }
  if (subkey_secret != nullptr) subkey_secret->assign(result->subkey_secret());
  return true;
}

void CryptoUtils::GenerateNonce(time::Time now, Random* random, std::string_view orbit, std::string* nonce) {
  if (nonce == nullptr) return;
  nonce->assign(kNonceSize, '\0');
  // The cast keeps the low 32 bits of the seconds. A value of 0x01020304 is stored as the bytes 01
  // 02 03 04.
  const auto seconds = static_cast<uint32_t>(now.ToMicroseconds() / 1000000);
  (*nonce)[0] = static_cast<char>(seconds >> 24);
  (*nonce)[1] = static_cast<char>(seconds >> 16);
  (*nonce)[2] = static_cast<char>(seconds >> 8);
  (*nonce)[3] = static_cast<char>(seconds);
  size_t filled = 4;
  // An orbit of any other length is ignored rather than cut or padded. With one, bytes 4-11 hold
  // it and 20 bytes remain for |random|; without one, 28 remain.
  if (orbit.size() == kOrbitSize) {
    nonce->replace(filled, kOrbitSize, orbit);
    filled += kOrbitSize;
  }
  if (random != nullptr) random->RandBytes(nonce->data() + filled, kNonceSize - filled);
}

uint64_t CryptoUtils::FNV1a_64_Hash(std::string_view data) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : data) {
    // The cast stops a char of 0x80 or above from being sign-extended and flipping the upper 56
    // bits of the hash. XOR comes before the multiplication, as FNV-1a requires; empty data
    // returns the starting value.
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The right side is computed from the old hash, so the order in which values are folded matters.
// Folding 1 into 0 gives 0x9e3779ba.
void CryptoUtils::HashCombine(uint64_t* hash, uint64_t value) {
  *hash ^= 0x9e3779b9ull + (*hash << 6) + (*hash >> 2) + value;
}

}  // namespace quaro::kvt
