/*
 * Keeps one current key store and one nonce, both replaced in place by a repeating timer.
 * Construction fills them before the timer is armed and tells no visitor; after that each tick
 * goes through OnKeyUpdatingTimer, which shares its nonce half with RenewNonce.
 */
#include "kvt/crypto/auto_updating_key_exchange_private_key_source.h"

#include <limits>

#include "kvt/crypto/crypto_utils.h"

namespace quaro::kvt {

AutoUpdatingKeyExchangePrivateKeySource::AutoUpdatingKeyExchangePrivateKeySource(PlatformInterface* platform,
                                                                                 time::Time::Delta interval,
                                                                                 Visitor* visitor)
    : visitor_(visitor),
      clock_(platform->GetClock()),
      random_(platform->GetRandom()),
      timer_(platform->CreateTimer()) {
  private_keys_ = KeyExchangePrivateKeyStore::Create(random_);
  CryptoUtils::GenerateNonce(clock_->Now(), random_, "", &nonce_);
  if (!interval.IsInfinite() && interval > time::Time::Delta::Zero() && timer_) {
    // The timer takes whole milliseconds in 32 bits, so the interval is clamped at both ends: 500
    // microseconds divides to 0 and is raised to 1.
    const int64_t ms = std::min<int64_t>(interval.ToMicroseconds() / 1000, std::numeric_limits<uint32_t>::max());
    timer_->Update(static_cast<uint32_t>(std::max<int64_t>(ms, 1)),
                   &AutoUpdatingKeyExchangePrivateKeySource::OnKeyUpdatingTimer, this);
  }
}

void AutoUpdatingKeyExchangePrivateKeySource::OnKeyUpdatingTimer() {
  // Replacing the pointer leaves the old store alive for whoever still holds it.
  private_keys_ = KeyExchangePrivateKeyStore::Create(random_);
  if (visitor_ != nullptr) visitor_->OnPrivateKeysUpdated(private_keys_);
  RenewNonce();
}

bool AutoUpdatingKeyExchangePrivateKeySource::RenewNonce() {
  CryptoUtils::GenerateNonce(clock_->Now(), random_, "", &nonce_);
  if (visitor_ != nullptr) visitor_->OnNonceUpdated(nonce_);
  return true;
}

}  // namespace quaro::kvt
