// The running best (maximum or minimum) of a sample stream over a sliding window of time or of
// round-trip counts, in constant space (three estimates). Congestion controllers keep their
// maximum bandwidth and minimum RTT in these.
#pragma once

namespace quaro::kvt {

// Takes |a| as at least as good as |b| when a >= b.
template <typename T>
struct MaxFilter {
  bool operator()(const T& a, const T& b) const { return a >= b; }
};

// Takes |a| as at least as good as |b| when a <= b.
template <typename T>
struct MinFilter {
  bool operator()(const T& a, const T& b) const { return a <= b; }
};

template <typename T, typename Compare, typename TimeT, typename TimeDeltaT>
class WindowedFilter {
 public:
  // Keeps samples for |window_length|; an empty filter holds |zero_value| taken at |zero_time|.
  WindowedFilter(TimeDeltaT window_length, T zero_value, TimeT zero_time)
      : window_length_(window_length),
        zero_value_(zero_value),
        estimates_{Sample(zero_value, zero_time), Sample(zero_value, zero_time), Sample(zero_value, zero_time)} {}

  // Feeds |new_sample| taken at |new_time| (times never go backwards).
  void Update(T new_sample, TimeT new_time) {
    if (estimates_[0].sample == zero_value_ || Compare()(new_sample, estimates_[0].sample) ||
        new_time - estimates_[2].time > window_length_) {
      Reset(new_sample, new_time);
      return;
    }
    if (Compare()(new_sample, estimates_[1].sample)) {
      estimates_[1] = Sample(new_sample, new_time);
      estimates_[2] = estimates_[1];
    } else if (Compare()(new_sample, estimates_[2].sample)) {
      estimates_[2] = Sample(new_sample, new_time);
    }
    if (new_time - estimates_[0].time > window_length_) {
      // The best has aged out: the second and third move up, possibly twice.
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = Sample(new_sample, new_time);
      if (new_time - estimates_[0].time > window_length_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (estimates_[1].sample == estimates_[0].sample && new_time - estimates_[1].time > (window_length_ >> 2)) {
      // A quarter of the window passed without a better second estimate.
      estimates_[1] = estimates_[2] = Sample(new_sample, new_time);
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample && new_time - estimates_[2].time > (window_length_ >> 1)) {
      estimates_[2] = Sample(new_sample, new_time);
    }
  }

  // Makes |new_sample| taken at |new_time| all three estimates.
  void Reset(T new_sample, TimeT new_time) {
    estimates_[0] = estimates_[1] = estimates_[2] = Sample(new_sample, new_time);
  }

  // Changes the window to |window_length|.
  void SetWindowLength(TimeDeltaT window_length) { window_length_ = window_length; }

  T GetBest() const { return estimates_[0].sample; }
  T GetSecondBest() const { return estimates_[1].sample; }
  T GetThirdBest() const { return estimates_[2].sample; }
  // When the best sample was taken.
  TimeT GetBestTime() const { return estimates_[0].time; }

 private:
  struct Sample {
    Sample(T init_sample, TimeT init_time) : sample(init_sample), time(init_time) {}
    T sample;
    TimeT time;
  };

  TimeDeltaT window_length_;
  T zero_value_;
  Sample estimates_[3];
};

}  // namespace quaro::kvt
