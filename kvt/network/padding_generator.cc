/*
 * Meters padding with a signed byte budget. Each MaybeGeneratePadding call adds what the rate
 * earned since the last step, less the bytes reported through OnConsumedBytes, and Flush spends
 * the result through the delegate. Traffic above the rate leaves a debt that later steps must earn
 * back first.
 */
#include "kvt/network/padding_generator.h"

#include <algorithm>

#include "kvt/protocol/data_packet.h"

namespace quaro::kvt {

namespace {

// Every this long the budget is checked, and a backlog of more than 0.75 s of padding dropped.
constexpr time::Time::Delta kCheckPeriod = time::Time::Delta::FromSeconds(3);

}  // namespace

PaddingGenerator::PaddingGenerator(Delegate* delegate, uint32_t max_packet_size, Bandwidth rate, Delta min_interval)
    : delegate_(delegate), padding_rate_(rate), min_interval_(min_interval) {
  set_max_padding_packet_size(max_packet_size);
}

uint32_t PaddingGenerator::set_max_padding_packet_size(uint32_t size) {
  // Flush stops at sizes up to the frame overhead, so a smaller maximum would block padding for
  // good.
  max_padding_packet_size_ = std::max<uint32_t>(size, kMaxFrameOverhead() + 1);
  return max_padding_packet_size_;
}

void PaddingGenerator::Restart(time::Time now, Delta min_interval) {
  min_interval_ = min_interval;
  last_budget_time_ = now;
  check_period_start_ = now;
  consumed_bytes_ = 0;
  budget_ = 0;
}

void PaddingGenerator::MaybeGeneratePadding(time::Time now, Bandwidth rate) {
  if (!check_period_start_.IsInitialized()) check_period_start_ = now;
  padding_rate_ = rate;
  if (rate.IsZero()) {
    last_budget_time_ = now;
    check_period_start_ = now;
    consumed_bytes_ = 0;
    budget_ = 0;
    return;
  }
  budget_ += BudgetStep(now);
  Flush(now);
  if (now - check_period_start_ > kCheckPeriod) {
    check_period_start_ = now;
    // More than 0.75 s of padding behind: the path could not keep up; do not catch up in a burst.
    const int64_t backlog_limit = rate.ToBitsPerSecond() / 8 * 3 / 4;
    // At 8 Mbit/s the limit is 750000 bytes.
    if (budget_ > backlog_limit) budget_ = 0;
  }
}

int64_t PaddingGenerator::BudgetStep(time::Time now) {
  if (padding_rate_.IsZero()) return 0;
  if (!last_budget_time_.IsInitialized()) {
    consumed_bytes_ = 0;
    last_budget_time_ = now;
    return 0;
  }
  // Returning early keeps consumed_bytes_, which then counts in the next full step.
  if (now <= last_budget_time_ || now - last_budget_time_ < min_interval_) return 0;
  const int64_t elapsed_us = (now - last_budget_time_).ToMicroseconds();
  // The 128-bit product cannot overflow. 50 ms at 1 Mbit/s allow 6250 bytes.
  const int64_t allowed = static_cast<int64_t>(static_cast<__int128>(elapsed_us) * padding_rate_.ToBitsPerSecond() /
                                               8 / 1000000);
  const int64_t step = allowed - consumed_bytes_;
  consumed_bytes_ = 0;
  last_budget_time_ = now;
  return step;
}

void PaddingGenerator::Flush(time::Time now) {
  while (budget_ > 0) {
    const auto size = static_cast<uint32_t>(std::min<int64_t>(budget_, max_padding_packet_size_));
    // A remainder too small for a frame stays in the budget and adds to the next step.
    if (size <= kMaxFrameOverhead() || delegate_ == nullptr) return;
    const uint32_t sent = delegate_->TimeToSendPadding(now, size);
    if (sent == 0) return;
    // The delegate may send more than asked, which takes the budget below zero and ends the loop.
    budget_ -= sent;
  }
}

}  // namespace quaro::kvt
