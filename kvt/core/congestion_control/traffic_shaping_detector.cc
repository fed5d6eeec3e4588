/*
 * Gathers queueing-bandwidth samples into batches of 31 and folds them into a histogram whose
 * older entries fade with each sample. Once enough batches have been counted for the highest
 * long-term bandwidth seen, each batch also rederives the estimate: two quantiles lying close
 * together give a rate, a wide spread gives infinite. UpdateShapingSample drives this and ages the
 * result: by default a gap of over 8 seconds drops the estimate, and one of over 60 seconds the
 * histogram too.
 */
#include "kvt/core/congestion_control/traffic_shaping_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quaro::kvt {

namespace {
constexpr size_t kInitialBuckets = 16;
constexpr uint32_t kMaxBucket = 500;
constexpr size_t kBatchSize = 31;
constexpr uint64_t kCountPerBatch = 30;
constexpr int32_t kOneQ30 = 1 << 30;
// The histogram's low and high quantiles (0.3125 and 0.9140625 of the mass).
constexpr int32_t kLowQuantile = 335544320;
constexpr int32_t kHighQuantile = 981467136;
}  // namespace

TrafficShapingDetector::TrafficShapingDetector() : histogram_q30_(kInitialBuckets, 0) {}

// Buckets are 10 kbit/s wide below 200 and 50 wide above: 199 falls in bucket 19, 200 in bucket
// 20, and 24200 in bucket 500, which also takes everything faster.
uint32_t TrafficShapingDetector::BucketOf(int32_t kbps) {
  const double bucket = kbps < 200 ? std::trunc(kbps * 0.1) : std::trunc(kbps * 0.02 + 16);
  if (bucket < 0 || bucket > kMaxBucket) return kMaxBucket;
  return static_cast<uint32_t>(bucket);
}

Bandwidth TrafficShapingDetector::UpdateShapingSample(Bandwidth queueing_bandwidth, Bandwidth long_term_bandwidth,
                                                      bool app_limited, time::Time now) {
  if (!enabled_) return Bandwidth::Infinite();
  max_long_term_bandwidth_ = std::max(max_long_term_bandwidth_, long_term_bandwidth);
  if (!max_long_term_bandwidth_.IsZero()) {
    // A maximum of 2240000 bit/s requires a count above 1030, reached after 35 batches of 30.
    required_initial_count_ = static_cast<uint64_t>(max_long_term_bandwidth_.ToBitsPerSecond()) / 2240 + 30;
  }
  if (!queueing_bandwidth.IsInfinite()) {
    pending_samples_kbps_.push_back(static_cast<int32_t>(queueing_bandwidth.ToBitsPerSecond() / 1000));
    last_sample_time_ = now;
    if (pending_samples_kbps_.size() >= kBatchSize) InitialAndUpdate();
  }
  if (!shaping_estimate_.IsInfinite()) {
    if (app_limited) last_sample_time_ = now;
    if (last_sample_time_.IsInitialized()) {
      // The longer limit is tested first, since a gap beyond it normally exceeds the shorter one
      // too.
      if (now - last_sample_time_ > detector_reset_time_) {
        Reset();
      } else if (now - last_sample_time_ > estimate_reset_time_) {
        shaping_estimate_ = Bandwidth::Infinite();
      }
    }
  }
  return shaping_estimate_;
}

void TrafficShapingDetector::InitialAndUpdate() {
  while (!pending_samples_kbps_.empty()) {
    UpdateHistogram(pending_samples_kbps_.back());
    pending_samples_kbps_.pop_back();
  }
  if (initialized_ || CheckEnoughInitialCount()) UpdateShapingBandwidth();
}

bool TrafficShapingDetector::CheckEnoughInitialCount() {
  initial_count_ += kCountPerBatch;
  if (required_initial_count_ != 0 && initial_count_ > required_initial_count_) {
    initialized_ = true;
    initial_count_ = 0;
    return true;
  }
  return false;
}

void TrafficShapingDetector::UpdateHistogram(int32_t kbps) {
  const uint32_t bucket = BucketOf(kbps);
  if (histogram_q30_.size() < bucket + 1) histogram_q30_.resize(bucket + 1, 0);
  // Ends as the floor of log2 of the size, 4 for 16 buckets, limiting each correction below to
  // 1/16 of its bucket.
  int shift = 0;
  while ((size_t{2} << shift) <= histogram_q30_.size()) ++shift;

  int32_t sum = 0;
  for (int32_t& value : histogram_q30_) {
    value = static_cast<int32_t>((static_cast<int64_t>(value) * forget_factor_q15_) >> 15);
    sum += value;
  }
  // The new sample receives the mass that decay removes. With the factor at 0 the first sample
  // takes the whole 2^30; the factor then becomes 2046, leaving the second about 94 percent.
  const int32_t added = kOneQ30 - forget_factor_q15_ * (1 << 15);
  histogram_q30_[bucket] += added;
  // Rounding leaves the total off 2^30; spread the difference over the buckets.
  const int32_t excess = sum - forget_factor_q15_ * (1 << 15);
  if (excess != 0) {
    int64_t remaining = std::llabs(excess);
    for (int32_t& value : histogram_q30_) {
      const int32_t correction = static_cast<int32_t>(std::min<int64_t>(value >> shift, remaining));
      value += excess > 0 ? -correction : correction;
      remaining -= correction;
      if (remaining == 0) break;
    }
  }
  forget_factor_q15_ += (32748 - forget_factor_q15_) >> 4;
}

void TrafficShapingDetector::UpdateShapingBandwidth() {
  int32_t sum = 0;
  Optional<size_t> low;
  size_t high = histogram_q30_.size() - 1;
  for (size_t i = 0; i < histogram_q30_.size(); ++i) {
    sum += histogram_q30_[i];
    if (!low && sum >= kLowQuantile) low = i;
    if (sum >= kHighQuantile) {
      high = i;
      break;
    }
  }
  // Bucket 0 would make the spread divide by zero.
  if (high == 0) {
    shaping_estimate_ = Bandwidth::Infinite();
    return;
  }
  const size_t low_bucket = low.value_or(high);
  const float spread = static_cast<float>(high - low_bucket) / static_cast<float>(high);
  const int64_t high_bucket = static_cast<int64_t>(high);
  int64_t kbps = 0;
  if (spread <= 0.4f) {
    // Bucket 20 (200 to 249 kbit/s) yields its middle, 225; bucket 15 (150 to 159) yields its
    // upper edge, 160.
    kbps = high_bucket >= 20 ? high_bucket * 50 - 775 : high_bucket * 10 + 10;
  } else if (high_bucket < 20 && spread < 0.5f) {
    // Slow rates may spread wider: low 5 and high 9 give 0.44, accepted as 100 kbit/s.
    kbps = high_bucket * 10 + 10;
  } else {
    shaping_estimate_ = Bandwidth::Infinite();
    return;
  }
  shaping_estimate_ = Bandwidth::FromBitsPerSecond(std::max<int64_t>(0, kbps * 1000));
}

// initial_count_ is already 0 here, because an estimate exists only after CheckEnoughInitialCount
// cleared it. The long-term maximum survives, so relearning needs at least the same count.
void TrafficShapingDetector::Reset() {
  pending_samples_kbps_.clear();
  histogram_q30_.assign(kInitialBuckets, 0);
  initialized_ = false;
  forget_factor_q15_ = 0;
  last_sample_time_ = time::Time::Zero();
  shaping_estimate_ = Bandwidth::Infinite();
}

}  // namespace quaro::kvt
