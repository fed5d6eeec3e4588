// The key schedule and small helpers of the kvt handshake: turning a shared key and the two
// hello nonces into a connection's CrypterPair, the 32-byte handshake nonce, and the 64-bit
// hashes that name certificates and cache entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kvt/base/kvt_tag.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/random.h"
#include "kvt/crypto/shared_key_interface.h"
#include "kvt/protocol/crypter.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class CryptoUtils {
 public:
  // How the server's write key is diversified (the handshake always uses kNever).
  struct Diversification {
    enum Mode : int {
      kNever = 0,      // no diversification
      kPending = 1,    // the client's decrypter gets a preliminary key
      kImmediate = 2,  // the server diversifies its own write key at once with |nonce|
    };
    static Diversification Never() { return Diversification{kNever, nullptr}; }
    static Diversification Pending() { return Diversification{kPending, nullptr}; }
    static Diversification Immediate(const std::string* nonce) { return Diversification{kImmediate, nonce}; }

    Mode mode = kNever;
    const std::string* nonce = nullptr;  // 32 bytes, used by kImmediate
  };

  // Length of the handshake nonce.
  static constexpr size_t kNonceSize = 32;
  // Length of the optional orbit inside a nonce.
  static constexpr size_t kOrbitSize = 8;

  // Makes |out|'s encrypter and decrypter for |aead| and keys them, for |perspective|, from
  // |shared_key| with the client nonce (followed by the server nonce when there is one) as salt
  // and |hkdf_input| as info; |subkey_secret| (when not null) receives the subkey secret. False
  // when |aead| is unsupported, the derivation fails or a cipher refuses its key. |pre_shared_key|
  // is accepted and not used.
  static bool DeriveKeys(const SharedKeyInterface& shared_key, KvtTag aead, std::string_view client_nonce,
                         std::string_view server_nonce, std::string_view pre_shared_key, std::string_view hkdf_input,
                         Perspective perspective, Diversification diversification, CrypterPair* out,
                         std::string* subkey_secret);

  // Writes to |nonce| 32 bytes: the seconds of |now| (32 bits, big-endian), then |orbit| when it
  // is 8 bytes long, then bytes from |random|.
  static void GenerateNonce(time::Time now, Random* random, std::string_view orbit, std::string* nonce);

  // Returns the 64-bit FNV-1a hash of |data|.
  static uint64_t FNV1a_64_Hash(std::string_view data);

  // Folds |value| into |*hash|.
  static void HashCombine(uint64_t* hash, uint64_t value);
};

}  // namespace quaro::kvt
