// The throughput of acknowledged packets as a Bayesian-smoothed windowed rate: each window's rate
// is a sample whose weight falls with its distance from the current estimate.
#pragma once

#include <cstdint>
#include <optional>

namespace quaro {

class BitrateEstimator {
 public:
  BitrateEstimator() = default;
  virtual ~BitrateEstimator() = default;
  BitrateEstimator(const BitrateEstimator&) = delete;
  BitrateEstimator& operator=(const BitrateEstimator&) = delete;

  // Adds |bytes| acknowledged at |now_ms|.
  virtual void Update(int64_t now_ms, int bytes);
  // The estimate in bps; none before the first window closed.
  virtual std::optional<uint32_t> bitrate_bps() const;
  // Widens the uncertainty so that the estimate follows a coming rate change quickly.
  virtual void ExpectFastRateChange();

 private:
  // Returns the rate in kbps of the window that closed at |now_ms|, or -1 while it is open.
  float UpdateWindow(int64_t now_ms, int bytes, int rate_window_ms);

  // 64 bits: a peer that gives many packets one receive time keeps one window open.
  int64_t sum_ = 0;
  const int64_t initial_window_ms_ = 500;
  const int64_t noninitial_window_ms_ = 250;
  int64_t current_window_ms_ = 0;
  int64_t prev_time_ms_ = -1;
  float bitrate_estimate_ = -1.0f;
  float bitrate_estimate_var_ = 50.0f;
};

}  // namespace quaro
