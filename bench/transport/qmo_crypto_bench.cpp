// Cost of the qmo_ primitives on the kvt packet path: AES-128-GCM sealing of one packet (a new
// library context per call), SHA-256 and one P-256 ECDH agreement.
#include <benchmark/benchmark.h>

#include <vector>

#include "transport/utils/crypto/qmo_crypto.h"

namespace {

// The key and cipher are made once, outside the timing, and released in reverse order because the
// cipher was created from the key.
void BM_Aes128GcmSeal(benchmark::State& state) {
  qmo_symmetric_key_t* key = qmo_symmetric_key_create(3);
  qmo_symmetric_t* cipher = qmo_symmetric_create(3, key);
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x5a);
  // The ciphertext is as long as the packet, since the tag has a buffer of its own.
  std::vector<uint8_t> out(packet.size());
  uint8_t iv[12] = {};
  uint8_t aad[16] = {};
  uint8_t tag[16];
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmo_symmetric_encrypt(cipher, packet.data(), packet.size(), iv, sizeof(iv), aad,
                                                   sizeof(aad), out.data(), out.size(), tag, sizeof(tag)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  qmo_symmetric_destroy(cipher);
  qmo_symmetric_key_destroy(key);
}
BENCHMARK(BM_Aes128GcmSeal)->Arg(64)->Arg(1200);

void BM_Sha256(benchmark::State& state) {
  qmo_digest_t* digest = qmo_digest_create(3);
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 1);
  uint8_t out[32];
  for (auto _ : state) {
    // The digest object is reused, so it is reset before each message; otherwise a hash would
    // start from the state the previous iteration left.
    qmo_digest_reset(digest);
    qmo_digest_update(digest, data.data(), data.size());
    qmo_digest_final(digest, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  qmo_digest_destroy(digest);
}
BENCHMARK(BM_Sha256)->Arg(1200);

// Both key pairs are generated before the loop, so the timing covers the agreement and not key
// generation. The secret is 32 bytes, the size of a P-256 coordinate.
void BM_EcdhP256(benchmark::State& state) {
  qmo_asymm_key_pair_t* own = qmo_asymm_key_pair_create_ecdh(256);
  qmo_asymm_key_pair_t* peer = qmo_asymm_key_pair_create_ecdh(256);
  qmo_asymmetric_t* op = qmo_asymmetric_create_ecdh();
  uint8_t secret[32];
  for (auto _ : state) benchmark::DoNotOptimize(qmo_asymmetric_share_secret(op, own, peer, secret, sizeof(secret)));
  qmo_asymmetric_destroy(op);
  qmo_asymm_key_pair_destroy(peer);
  qmo_asymm_key_pair_destroy(own);
}
BENCHMARK(BM_EcdhP256);

}  // namespace
