/*
 * Judges from send and acknowledgement rates whether a path is held to a fixed rate. Each accepted
 * acknowledgement closes an interval since the previous sample, and intervals with at least 1%
 * loss enter a window of thirty. Once a further sample pushes the oldest out, Evaluate correlates
 * and fits the window and tallies the verdicts of the ten newest samples. UpdateActivity then
 * starts, prolongs, confirms or ends the active period. SquaredCorrelation has to run before
 * RelativeIntercept, which reuses the extreme indices it leaves behind.
 */
#include "kvt/network/traffic_policing_detector.h"

#include <algorithm>
#include <cmath>

namespace quaro::kvt {

using time::Time;
using Delta = TrafficPolicingDetector::Delta;

namespace {

constexpr Delta kSampleInterval = Delta::FromMilliseconds(500);
constexpr float kMinLossRatio = 0.01f;
constexpr float kHighCorrelation = 0.8f;
constexpr float kHighLossRatio = 0.2f;
constexpr float kHighLossInflation = 1.25f;
constexpr float kNearZeroIntercept = 0.25f;
// Lies outside the near-zero band, so a failed fit is not counted as a line through the origin.
constexpr float kNoIntercept = -10;
constexpr int kMinFitSamples = 8;
// The sample leaving the window of the last ten, counted from the front of the thirty.
constexpr size_t kLeavingSample = 19;
constexpr uint8_t kMaxPeriodMultiplier = 60;
constexpr Delta kPeriodUnit = Delta::FromSeconds(60);

bool NearZero(float intercept) { return intercept > -kNearZeroIntercept && intercept < kNearZeroIntercept; }

int64_t RateBps(int64_t bytes, Delta interval) {
  if (bytes <= 0 || interval <= Delta::Zero()) return 0;
  // Bytes times 8,000,000 over microseconds gives bits per second: 125,000 bytes in 500 ms is
  // 2,000,000. The 128-bit product cannot overflow.
  return static_cast<int64_t>(static_cast<__int128>(bytes) * 8000000 / interval.ToMicroseconds());
}

}  // namespace

bool TrafficPolicingDetector::MaybeUpdatePolicingDetectorState(Time now, PacketNumber number,
                                                               uint32_t cumulative_acked_bytes,
                                                               int32_t queueing_delay_ms) {
  if (!last_update_time_.IsInitialized()) {
    last_update_time_ = now;
    return false;
  }
  if (now - last_update_time_ < kSampleInterval) return false;
  // Moves before the checks below, so a rejected acknowledgement also costs a full 500 ms wait.
  last_update_time_ = now;
  if (cumulative_acked_bytes == last_acked_bytes_) return false;
  const OutgoingPacketStream::PacketTransmissionInfo* info = stream_->GetTransmissionInfo(number);
  if (info == nullptr) return false;

  const uint32_t sent_bytes = info->cumulative_sent_bytes;
  // The first sample only sets the starting point: rates need an earlier sample to measure from.
  const bool comparable = last_sample_send_time_.IsInitialized() && info->sent_time > last_sample_send_time_ &&
                          sent_bytes > last_sent_bytes_ && cumulative_acked_bytes > last_acked_bytes_;
  float loss_ratio = 0;
  if (comparable) {
    const int64_t sent = int64_t{sent_bytes} - last_sent_bytes_;
    const int64_t acked = int64_t{cumulative_acked_bytes} - last_acked_bytes_;
    // The send rate spans the two packets' send times, the acknowledgement rate the two arrival
    // times of their acknowledgements.
    send_rate_ = Bandwidth::FromBitsPerSecond(RateBps(sent, info->sent_time - last_sample_send_time_));
    ack_rate_ = Bandwidth::FromBitsPerSecond(RateBps(acked, now - last_sample_ack_time_));
    // Acknowledgements of earlier data can exceed what was sent in the interval; that counts as no
    // loss.
    loss_ratio = sent > acked ? static_cast<float>(sent - acked) / static_cast<float>(sent) : 0.0f;
    loss_ratio_ = loss_ratio;
    // Rises with weight 0.3 and falls with weight 0.2, so a burst of loss fades more slowly than
    // it builds.
    smoothed_loss_ratio_ = loss_ratio >= smoothed_loss_ratio_ ? 0.3f * loss_ratio + 0.7f * smoothed_loss_ratio_
                                                              : 0.2f * loss_ratio + 0.8f * smoothed_loss_ratio_;
  }
  // The starting point moves even when no rates were computed, so the next sample measures from
  // this acknowledgement.
  last_sample_send_time_ = info->sent_time;
  last_sent_bytes_ = sent_bytes;
  last_sample_ack_time_ = now;
  last_acked_bytes_ = cumulative_acked_bytes;
  if (!comparable || loss_ratio < kMinLossRatio) return false;

  TrafficInfo sample;
  sample.send_rate_kbps = static_cast<int32_t>(send_rate_.ToBitsPerSecond() / 1000);
  sample.ack_rate_kbps = static_cast<int32_t>(ack_rate_.ToBitsPerSecond() / 1000);
  sample.queueing_delay_ms = queueing_delay_ms;
  // A loss ratio of 0.2 gives an inflation of 1.25.
  sample.loss_inflation = 1.0f / (1.0f - loss_ratio);
  samples_.push_back(sample);
  if (samples_.size() > kWindow) {
    samples_.PopFront();
    Evaluate(now, loss_ratio);
  }
  UpdateActivity(now, loss_ratio);
  return true;
}

float TrafficPolicingDetector::SquaredCorrelation() {
  const size_t n = samples_.size();
  // The extreme samples' indices carry over from the last correlation: they move only for a
  // strictly smaller or larger goodput.
  double send_sum = 0;
  double inflation_sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const TrafficInfo& s = samples_[i];
    // Dividing by the inflation multiplies by 1 - loss: 1250 kbps at inflation 1.25 is a goodput
    // of 1000 kbps.
    const double goodput = s.send_rate_kbps / s.loss_inflation;
    const TrafficInfo& low = samples_[min_goodput_index_];
    const TrafficInfo& high = samples_[max_goodput_index_];
    if (goodput < low.send_rate_kbps / low.loss_inflation) min_goodput_index_ = static_cast<uint32_t>(i);
    if (goodput > high.send_rate_kbps / high.loss_inflation) max_goodput_index_ = static_cast<uint32_t>(i);
    send_sum += s.send_rate_kbps;
    inflation_sum += s.loss_inflation;
  }
  // Needs a non-empty window, since this is an integer division. It cuts the mean send rate to
  // whole kbps.
  const double mean_send = static_cast<double>(static_cast<int64_t>(send_sum) / static_cast<int64_t>(n));
  const double mean_inflation = inflation_sum / static_cast<double>(n);
  double sxy = 0;
  double sxx = 0;
  double syy = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i == min_goodput_index_ || i == max_goodput_index_) continue;
    const double dx = samples_[i].loss_inflation - mean_inflation;
    const double dy = samples_[i].send_rate_kbps - mean_send;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  // Without spread on either axis the quotient is undefined, and squaring would hide a negative
  // correlation, so both cases return 0 first.
  if (sxx == 0 || syy == 0 || sxy < 0) return 0;
  return static_cast<float>(sxy * sxy / (sxx * syy));
}

float TrafficPolicingDetector::RelativeIntercept() {
  const float previous_smoothed_slope = smoothed_slope_;
  double sx = 0;
  double sy = 0;
  double sxx = 0;
  double sxy = 0;
  double ack_sum = 0;
  int count = 0;
  for (size_t i = 0; i < samples_.size(); ++i) {
    if (i == min_goodput_index_ || i == max_goodput_index_) continue;
    const TrafficInfo& s = samples_[i];
    // Before the first successful fit the smoothed slope is 0, so this drops only samples whose
    // send rate is not positive.
    if (s.send_rate_kbps <= kHighCorrelation * smoothed_slope_) continue;
    sx += s.loss_inflation;
    sy += s.send_rate_kbps;
    sxx += static_cast<double>(s.loss_inflation) * s.loss_inflation;
    sxy += static_cast<double>(s.loss_inflation) * s.send_rate_kbps;
    ack_sum += s.ack_rate_kbps;
    ++count;
  }
  float relative = kNoIntercept;
  const double denominator = count * sxx - sx * sx;
  if (count >= kMinFitSamples && denominator != 0) {
    const double slope = (count * sxy - sx * sy) / denominator;
    const double intercept = (sy - slope * sx) / count;
    if (slope != 0) {
      // With a constant delivered rate, send rate equals that rate times the inflation, so the
      // slope is the policed rate in kbps and the intercept is near 0. A slope of 2000 with an
      // intercept of 100 gives 0.05, inside the band of 0.25.
      relative = static_cast<float>(intercept / slope);
      slope_ = static_cast<float>(slope);
      smoothed_slope_ = smoothed_slope_ == 0 ? slope_ : 0.8f * smoothed_slope_ + 0.2f * slope_;
    }
  }
  // Waits for a slope from an earlier fit, because without one the filter above has not yet
  // singled out the fast samples.
  if (count > 0 && previous_smoothed_slope != 0) mean_ack_rate_ = static_cast<float>(ack_sum / count);
  return relative;
}

void TrafficPolicingDetector::Evaluate(Time now, float loss_ratio) {
  TrafficInfo& newest = samples_.Back();
  // The verdicts stay in the sample so that the same ones can be taken off the counts when it
  // leaves the ten newest.
  newest.squared_correlation = SquaredCorrelation();
  if (newest.squared_correlation > kHighCorrelation) {
    ++high_correlation_count_;
    newest.relative_intercept = RelativeIntercept();
    if (NearZero(newest.relative_intercept)) ++near_zero_intercept_count_;
  }
  if (loss_ratio > kHighLossRatio) ++high_loss_count_;
  const TrafficInfo& leaving = samples_[kLeavingSample];
  // A squared correlation of -2 marks a sample that was never evaluated and so never counted. The
  // inflation limit of 1.25 below matches the loss limit of 0.2 above.
  if (leaving.squared_correlation != -2) {
    if (leaving.loss_inflation > kHighLossInflation) --high_loss_count_;
    if (leaving.squared_correlation > kHighCorrelation) --high_correlation_count_;
    if (NearZero(leaving.relative_intercept)) --near_zero_intercept_count_;
  }
  // Needs 8 correlated samples among the last ten, heavy loss, and more than 70% of the correlated
  // ones with a near-zero intercept: with 8, at least 6.
  const bool detected = high_correlation_count_ >= kMinFitSamples &&
                        (high_loss_count_ > 7 || smoothed_loss_ratio_ > 0.3f) &&
                        near_zero_intercept_count_ > 0.7f * high_correlation_count_;
  if (!detected) return;
  if (detection_state_ == kNone) {
    detection_state_ = kDetected;
    loss_at_detection_ = smoothed_loss_ratio_;
  }
  if (period_end_time_.IsInitialized() && !active_) {
    // A detection after an ended period doubles the next one: 1, 2, 4 up to 32, then 60 rather
    // than 64. Detections during a period only renew its start time.
    period_multiplier_ = static_cast<uint8_t>(std::min<int>(period_multiplier_ * 2, kMaxPeriodMultiplier));
  }
  const float policed_kbps = std::max(mean_ack_rate_, smoothed_slope_);
  policed_rate_ = Bandwidth::FromBitsPerSecond(std::max<int64_t>(0, std::llround(policed_kbps * 1000.0)));
  detection_time_ = now;
}

void TrafficPolicingDetector::UpdateActivity(Time now, float loss_ratio) {
  if (detection_state_ == kDetected && now >= detection_time_ + Delta::FromSeconds(2) &&
      now <= detection_time_ + Delta::FromSeconds(10)) {
    // Two to ten seconds after the latest detection the loss shows whether limiting the rate
    // helped. With 0.4 at detection, a smoothed loss under 0.12 confirms the policer, and one
    // above 0.36 cuts the period back to one unit.
    if (smoothed_loss_ratio_ < 0.1f || smoothed_loss_ratio_ < 0.3f * loss_at_detection_) {
      detection_state_ = kConfirmed;
      period_multiplier_ = kMaxPeriodMultiplier;
    } else if (smoothed_loss_ratio_ > 0.9f * loss_at_detection_) {
      period_multiplier_ = 1;
    }
  }
  const bool was_active = active_;
  // The period runs from the latest detection: a multiplier of 1 lasts 60 s, one of 60 lasts an
  // hour.
  active_ = detection_time_.IsInitialized() && now < detection_time_ + kPeriodUnit * period_multiplier_;
  if (was_active && !active_) {
    period_end_time_ = now;
    detection_state_ = kNone;
    policed_rate_ = Bandwidth::Zero();
    // The smoothed slope carries over: the next period's fit starts from it.
    slope_ = 0;
  }
  // With a policed rate of 1000 kbps, a send rate of 1100 and a recorded share of 0.2, 880 is
  // below 900, so a new loss ratio of 0.1 moves the share to 0.15.
  if (active_ && send_rate_.ToBitsPerSecond() * (1 - policing_loss_ratio_) < 0.9 * policed_rate_.ToBitsPerSecond()) {
    policing_loss_ratio_ = 0.5f * loss_ratio + 0.5f * policing_loss_ratio_;
  }
}

}  // namespace quaro::kvt
