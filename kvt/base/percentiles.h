// A quantile calculator over 32-bit samples (packet delays): exact up to 300 samples, then
// approximate with fixed-width buckets, summarised as maximum, 95th, 90th and 80th percentile,
// minimum, mean and count. Used by the path statistics and the senders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quaro::kvt {

class Percentiles {
 public:
  // Samples kept exactly before the calculator switches to buckets.
  static constexpr uint32_t kMaxExactSamples = 300;

  // A vector of samples that sorts itself once when read.
  class SortedVector {
   public:
    void push_back(int32_t value) {
      values_.push_back(value);
      sorted_ = false;
    }
    void Sort();
    void clear() {
      values_.clear();
      sorted_ = true;
    }
    void reserve(size_t n) { values_.reserve(n); }
    size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    int32_t operator[](size_t i) const { return values_[i]; }
    const std::vector<int32_t>& values() const { return values_; }

   private:
    std::vector<int32_t> values_;
    bool sorted_ = true;
  };

  // The sum and count of the samples of one bucket.
  struct Centroid {
    int64_t sum = 0;
    uint32_t count = 0;
    // The bucket's mean, 0 when empty.
    float mean() const { return count == 0 ? 0.0f : static_cast<float>(static_cast<double>(sum) / count); }
  };

  struct QuantileSummary {
    int32_t max = 0;
    int32_t p95 = 0;
    int32_t p90 = 0;
    int32_t p80 = 0;
    int32_t min = 0;
    int32_t mean = 0;
    int32_t count = 0;
  };

  // Buckets of |bucket_width| (positive) cover [|lower_bound|, |upper_bound|); more than 300
  // |expected_count| samples start in bucket mode at once.
  Percentiles(int32_t upper_bound, int32_t lower_bound, uint32_t bucket_width, uint32_t expected_count);

  // Returns to the state of a new calculator with these parameters.
  void Reset(int32_t upper_bound, int32_t lower_bound, uint32_t bucket_width, uint32_t expected_count);

  // Adds |value|.
  void AddValue(int32_t value);

  // Returns maximum, 95th, 90th and 80th percentile, minimum, mean and count (all 0 when empty).
  QuantileSummary StructuredQuantile();

  uint32_t count() const { return count_; }

 private:
  void InitApproximateCalculation();
  void AddValueForAC(int32_t value);
  void PlaceValueForAC(int32_t value);
  int32_t QuantileForAC(uint32_t rank);
  QuantileSummary StructuredQuantileForAC();
  int32_t Mean() const;

  uint32_t count_ = 0;
  int64_t total_ = 0;
  SortedVector exact_samples_;
  std::vector<Centroid> buckets_;
  SortedVector low_samples_;
  SortedVector high_samples_;
  int32_t minimum_ = INT32_MAX;
  int32_t maximum_ = INT32_MIN;
  int32_t lower_bound_ = 0;
  int32_t upper_bound_ = 0;
  uint32_t bucket_width_ = 1;
};

}  // namespace quaro::kvt
