/*
 * Collects 32-bit samples and answers quantile queries from one of two stores. Up to 300 samples
 * are held one by one; beyond that, or at once when a larger count is expected, they are folded
 * into fixed-width sums and counts. A non-empty buckets_ marks the second mode. In that mode,
 * samples below the lower bound or past the last bucket are still kept whole in two side vectors,
 * so the ranks run through low samples, then buckets, then high samples. Quantile calls sort the
 * vectors in place, which is why they are not const.
 */
#include "kvt/base/percentiles.h"

#include <algorithm>

namespace quaro::kvt {

namespace {
// The zero-based rank of quantile |q| among |count| samples.
uint32_t RankOf(double q, uint32_t count) {
  // Truncates after subtracting one: 100 samples at 0.95 give rank 94, 10 samples give 8.5 and so
  // rank 8. The clamp covers small counts, where 0.95 * 1 - 1 is negative and has no unsigned
  // value.
  return static_cast<uint32_t>(std::max(0.0, q * count - 1));
}
}  // namespace

void Percentiles::SortedVector::Sort() {
  if (sorted_) return;
  std::sort(values_.begin(), values_.end());
  sorted_ = true;
}

Percentiles::Percentiles(int32_t upper_bound, int32_t lower_bound, uint32_t bucket_width,
                         uint32_t expected_count) {
  Reset(upper_bound, lower_bound, bucket_width, expected_count);
}

void Percentiles::Reset(int32_t upper_bound, int32_t lower_bound, uint32_t bucket_width,
                        uint32_t expected_count) {
  count_ = 0;
  total_ = 0;
  exact_samples_ = SortedVector();
  buckets_.clear();
  low_samples_ = SortedVector();
  high_samples_ = SortedVector();
  minimum_ = INT32_MAX;
  maximum_ = INT32_MIN;
  upper_bound_ = upper_bound;
  lower_bound_ = lower_bound;
  // A zero width would divide by zero; one is the narrowest bucket there is.
  bucket_width_ = bucket_width == 0 ? 1 : bucket_width;
  if (expected_count > kMaxExactSamples) {
    InitApproximateCalculation();
  } else {
    exact_samples_.reserve(expected_count);
  }
}

void Percentiles::AddValue(int32_t value) {
  ++count_;
  total_ += value;
  // count_ already includes this sample, so the 300th is still stored exactly and the 301st goes
  // on to the buckets.
  if (buckets_.empty() && count_ <= kMaxExactSamples) {
    exact_samples_.push_back(value);
    return;
  }
  AddValueForAC(value);
}

void Percentiles::InitApproximateCalculation() {
  // The bounds are subtracted in 64 bits because their distance can exceed an int32_t. Bounds 0
  // and 100 with width 10 give 99 / 10 + 1 = 10 buckets; an upper bound at or below the lower one
  // still gives one bucket, so buckets_ never stays empty here.
  const int64_t span = std::max<int64_t>(int64_t{upper_bound_} - lower_bound_ - 1, 0);
  const uint64_t buckets = static_cast<uint64_t>(span) / bucket_width_ + 1;
  buckets_.assign(buckets, Centroid());
}

void Percentiles::AddValueForAC(int32_t value) {
  if (buckets_.empty()) {
    // The first sample beyond the exact range moves the exact samples into buckets.
    InitApproximateCalculation();
    // Replaying the samples also sets minimum_ and maximum_, which exact mode leaves untouched.
    for (int32_t sample : exact_samples_.values()) PlaceValueForAC(sample);
    exact_samples_ = SortedVector();
  }
  PlaceValueForAC(value);
}

void Percentiles::PlaceValueForAC(int32_t value) {
  minimum_ = std::min(minimum_, value);
  maximum_ = std::max(maximum_, value);
  if (value < lower_bound_) {
    low_samples_.push_back(value);
    return;
  }
  const uint64_t index = static_cast<uint64_t>(int64_t{value} - lower_bound_) / bucket_width_;
  if (index >= buckets_.size()) {
    high_samples_.push_back(value);
    return;
  }
  buckets_[index].sum += value;
  ++buckets_[index].count;
}

// Only samples in the side vectors and the two extremes come back exactly; a rank inside a bucket
// yields that bucket's mean.
int32_t Percentiles::QuantileForAC(uint32_t rank) {
  if (rank == 0) return minimum_;
  if (rank == count_ - 1) return maximum_;
  if (rank < low_samples_.size()) {
    low_samples_.Sort();
    return low_samples_[rank];
  }
  const uint32_t high_start = count_ - static_cast<uint32_t>(high_samples_.size());
  if (rank >= high_start) {
    high_samples_.Sort();
    return high_samples_[rank - high_start];
  }
  // running is the rank of the last sample covered so far, hence the minus one. With 2 low samples
  // and a first bucket of 3 it goes from 1 to 4, so ranks 2 to 4 fall in that bucket.
  int64_t running = static_cast<int64_t>(low_samples_.size()) - 1;
  for (const Centroid& bucket : buckets_) {
    if (bucket.count == 0) continue;
    running += bucket.count;
    if (running >= rank) return static_cast<int32_t>(bucket.mean());
  }
  return 0;
}

// Needs a non-zero count_, which StructuredQuantile checks first. The division truncates toward
// zero.
int32_t Percentiles::Mean() const { return static_cast<int32_t>(total_ / static_cast<int64_t>(count_)); }

Percentiles::QuantileSummary Percentiles::StructuredQuantileForAC() {
  QuantileSummary summary;
  summary.max = maximum_;
  summary.min = minimum_;
  summary.mean = Mean();
  summary.count = static_cast<int32_t>(count_);
  const uint32_t p95 = RankOf(0.95, count_);
  const uint32_t p90 = RankOf(0.9, count_);
  const uint32_t p80 = RankOf(0.8, count_);
  const uint32_t high_start = count_ - static_cast<uint32_t>(high_samples_.size());
  // p80 is the smallest of the three ranks, so once it lies among the high samples the other two
  // do as well, and one sort serves them all.
  if (p80 < high_start) {
    summary.p95 = QuantileForAC(p95);
    summary.p90 = QuantileForAC(p90);
    summary.p80 = QuantileForAC(p80);
  } else {
    high_samples_.Sort();
    summary.p95 = high_samples_[p95 - high_start];
    summary.p90 = high_samples_[p90 - high_start];
    summary.p80 = high_samples_[p80 - high_start];
  }
  return summary;
}

Percentiles::QuantileSummary Percentiles::StructuredQuantile() {
  if (count_ == 0) return QuantileSummary();
  if (!buckets_.empty() || count_ > kMaxExactSamples) return StructuredQuantileForAC();
  exact_samples_.Sort();
  QuantileSummary summary;
  summary.max = exact_samples_[exact_samples_.size() - 1];
  summary.min = exact_samples_[0];
  summary.p95 = exact_samples_[RankOf(0.95, count_)];
  summary.p90 = exact_samples_[RankOf(0.9, count_)];
  summary.p80 = exact_samples_[RankOf(0.8, count_)];
  summary.mean = Mean();
  summary.count = static_cast<int32_t>(count_);
  return summary;
}

}  // namespace quaro::kvt
