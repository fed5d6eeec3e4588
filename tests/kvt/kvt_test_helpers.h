// Small helpers the kvt tests share: durations, instants, packet numbers, rates and a
// configuration written as plain numbers, so that a test reads as its scenario.
#pragma once

#include <cstdint>

#include "kvt/base/bandwidth.h"
#include "kvt/base/kvt_config.h"
#include "kvt/base/optional.h"
#include "kvt/base/kvt_tag.h"
#include "kvt/base/packet_number.h"
#include "transport/time/time.h"

namespace quaro::kvt::test {

// |ms| milliseconds.
inline time::Time::Delta Ms(int64_t ms) { return time::Time::Delta::FromMilliseconds(ms); }

// An instant well past the clock's origin, as on a running engine, so that instants a test
// computes before it stay positive.
inline const time::Time kStart = time::Time::FromMilliseconds(1000000);

// Packet number |value|.
inline PacketNumber P(uint32_t value) { return PacketNumber(value); }

// A rate of |bps| bits, or |kbps| kilobits, per second.
inline Bandwidth Bps(int64_t bps) { return Bandwidth::FromBitsPerSecond(bps); }
inline Bandwidth Kbps(int64_t kbps) { return Bandwidth::FromKBitsPerSecond(kbps); }

// A configuration with encryption on; |key_exchange| and |aead|, when given, pin the algorithms
// the handshake may choose.
inline KvtConfig EncryptedConfig(Optional<KvtTag> key_exchange = std::nullopt, Optional<KvtTag> aead = std::nullopt) {
  KvtConfig config;
  config.crypto_config.emplace();
  config.crypto_config->key_exchange_algorithm = key_exchange;
  config.crypto_config->authenticated_encryption_algorithm = aead;
  return config;
}

}  // namespace quaro::kvt::test
