// The engine's source of random numbers (connection ids, hello timing, trace ids, probe
// scheduling, the randomised phases of the BBR and PCC senders). The platform makes the one
// instance with Random::Create() and lends it to the engine; SimpleRandom is the seeded,
// reproducible generator of tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>

namespace quaro::kvt {

class Random {
 public:
  virtual ~Random() = default;

  // Returns a new source backed by the crypto library's secure generator (SecureRandom).
  static std::unique_ptr<Random> Create();

  // Fills the |length| bytes at |buffer| with random bytes.
  virtual void RandBytes(void* buffer, size_t length) = 0;

  // Returns 4 random bytes as a u32.
  uint32_t RandUint32();
  // Returns 8 random bytes as a u64.
  uint64_t RandUint64();
};

// A Mersenne Twister (MT19937) generator; deterministic for a given seed.
class SimpleRandom : public Random {
 public:
  // Seeds the engine with the standard MT19937 seeding of |seed|.
  explicit SimpleRandom(uint32_t seed) : engine_(seed) {}
  SimpleRandom(const SimpleRandom&) = delete;
  SimpleRandom& operator=(const SimpleRandom&) = delete;

  // Stores one engine output per whole 4 bytes (little-endian) and the low bytes of one more
  // output for the remaining |length| mod 4 bytes.
  void RandBytes(void* buffer, size_t length) override;

  // Returns the engine's next output, uniform over the whole u32 range.
  uint32_t RandUint32Internal() { return static_cast<uint32_t>(engine_()); }

 private:
  std::mt19937 engine_;
};

}  // namespace quaro::kvt
