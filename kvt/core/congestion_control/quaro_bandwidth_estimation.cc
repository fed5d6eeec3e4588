/*
 * Turns RTT samples and statistics reports into one published target rate in kbps. SetCurrentRtt
 * and SetPacketStat fold measurements into the shared BackChannel and may leave a check pending;
 * TimeToUpdateUserBwEst says whether one is due, and CheckUserBandwidth then decides in fixed
 * phases over that same state. The order of the phases matters: the early ones move bwe, the later
 * ones compare it with its value on entry to start or release a hold, and the last one applies the
 * floor, publishes and clears the pending flag. GetNetworkParameters reads the published result.
 */
#include "kvt/core/congestion_control/quaro_bandwidth_estimation.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

namespace {

constexpr int32_t kMinLocalRtt = 15;
constexpr int32_t kMaxLocalRtt = 800;
constexpr int32_t kDefaultCeilingKbps = 800;
// Applied at the end of phase 5, before the ceiling, so a ceiling below 49 still wins.
constexpr uint32_t kMinEstimateKbps = 49;

// Truncates |value| toward zero, held within the i32 range.
int32_t SaturatedI32(float value) {
  // The negated comparison also catches NaN, which becomes 0. Both ends are handled before the
  // cast because casting an out-of-range float is undefined.
  if (!(value > -2147483648.0f)) return value != value ? 0 : INT32_MIN;
  if (value >= 2147483648.0f) return INT32_MAX;
  return static_cast<int32_t>(value);
}

int32_t ClampLocalRtt(int32_t rtt) { return std::min(std::max(rtt, kMinLocalRtt), kMaxLocalRtt); }

}  // namespace

// Copies the survivors into a default object, so a newly added field is reset unless it is listed
// here. start_state returns to 1, which sends the next check through the start branch.
void QuaroBandwidthEstimation::BackChannel::SoftReset() {
  BackChannel fresh;
  fresh.bwe = bwe;
  fresh.result_kbps = result_kbps;
  fresh.target = target;
  fresh.last_change_time = last_change_time;
  fresh.last_quick_bw_up_stop_time = last_quick_bw_up_stop_time;
  *this = fresh;
}

QuaroBandwidthEstimation::QuaroBandwidthEstimation(BandwidthAggressiveLevel level, int64_t min_kbps,
                                                   int64_t max_kbps, int64_t start_kbps, int64_t now)
    : back_channel_(std::make_unique<BackChannel>()),
      level_(level),
      min_kbps_(static_cast<int32_t>(min_kbps)),
      max_kbps_(static_cast<int32_t>(max_kbps)),
      start_kbps_(static_cast<int32_t>(start_kbps)),
      no_sufficient_bw_time_(now) {
  KVT_LOG(1) << "QuaroBandwidthEstimation" << ", aggressive level = " << level_ << ", min_kbps = " << min_kbps_
             << ", max_kbps = " << max_kbps_ << ", start_kbps = " << start_kbps_;
}

void QuaroBandwidthEstimation::SetBitrates(int64_t min_kbps, int64_t max_kbps, int64_t start_kbps) {
  min_kbps_ = static_cast<int32_t>(min_kbps);
  max_kbps_ = static_cast<int32_t>(max_kbps);
  // A start of 0 or less keeps the old one. It is read by the start check and by
  // GetNetworkParameters while no result is published.
  if (start_kbps > 0) start_kbps_ = static_cast<int32_t>(start_kbps);
  KVT_LOG(1) << "SetBitrates" << " " << min_kbps << " " << max_kbps << " " << start_kbps;
}

int32_t QuaroBandwidthEstimation::CurrentAverageRtt() const {
  const BackChannel& bc = *back_channel_;
  if (bc.artt > 0) return bc.artt;
  return bc.rtt_count > 0 ? bc.rtt_sum / bc.rtt_count : 0;
}

void QuaroBandwidthEstimation::SetCurrentRtt(int rtt, int64_t /*now*/) {
  BackChannel& bc = *back_channel_;
  bc.rtt_updated = true;
  bc.rtt = rtt;
  if (bc.start_rtt_min == 0) bc.start_rtt_min = rtt;
  bc.rttmax = std::max(bc.rttmax, rtt);
  // start_state runs from 1 down through -1 during the start phase; below that the start extremes
  // stay frozen.
  if (bc.start_state >= -1) {
    bc.start_rtt_max = std::max(bc.start_rtt_max, rtt);
    bc.start_rtt_min = std::min(bc.start_rtt_min, rtt);
  }

  // The new sample replaces the oldest in the running sum. Unfilled slots hold 0, so the same step
  // works while the ring fills.
  bc.rtt_sum += rtt - bc.rtt_ring[bc.rtt_index];
  bc.rtt_ring[bc.rtt_index] = rtt;
  if (bc.rtt_count <= 15) ++bc.rtt_count;
  bc.rtt_index = bc.rtt_index == 15 ? 0 : bc.rtt_index + 1;

  if (bc.rtt_count == 16) {
    const int32_t avg = bc.rtt_sum / 16;
    // The first full ring seeds both values. min1 starts at 0, and without the seed the minimum
    // below would clamp it to 15.
    if (bc.artt_smooth == -1) bc.min1 = bc.artt_smooth = avg;
    bc.artt = avg;
    bc.min1 = ClampLocalRtt(std::min(bc.min1, avg));
    // Moves halfway to the new average, so artt above artt_smooth means a rising RTT: from 100
    // with an average of 140 it becomes 120.
    bc.artt_smooth = (bc.artt_smooth + avg) / 2;
  }
  // Smoothed jitter, truncated to whole ms: var 20 and a deviation of 65 give 6.5 + 18, so 24.
  // Until the ring is full artt is 0 and the whole RTT counts as deviation.
  bc.var = static_cast<int32_t>(0.1f * static_cast<float>(std::abs(bc.rtt - bc.artt)) +
                                0.9f * static_cast<float>(bc.var));

  const int32_t cur = CurrentAverageRtt();
  // Lowest average so far, with 0 meaning unset. Unlike min1, it is not raised by
  // ResetLocalMinimalRtt.
  bc.arttmin = bc.arttmin == 0 ? cur : std::min(bc.arttmin, cur);

  // The average already includes the spike: 15 samples of 100 and one of 700 average 137, and 700
  // exceeds 4 * 137 = 548, so a check becomes due without waiting for a report.
  if (bc.rtt_count == 16 && rtt > 4 * bc.artt && rtt >= 601) update_pending_ = true;
}

void QuaroBandwidthEstimation::SetPacketStat(const PacketActStat::StatReport& report) {
  BackChannel& bc = *back_channel_;
  bc.bwsent = static_cast<uint32_t>(report.bandwidth);
  bc.acc = report.average_uplink_jitter;
  bc.accbase = std::min(bc.accbase, bc.acc);
  // The initial -10001 makes the first report seed the average; an average that falls below -1000
  // is reseeded the same way.
  if (bc.acca < -1000) {
    bc.acca = bc.acc;
  } else {
    bc.acca = SaturatedI32(0.1f * static_cast<float>(bc.acc) + 0.9f * static_cast<float>(bc.acca));
  }
  // The deviation is taken in 64 bits and the smoothed values kept within the i32 range: the
  // indicator may swing across the whole range between reports.
  const int64_t deviation = static_cast<int64_t>(bc.acc) - static_cast<int64_t>(bc.acca);
  bc.accv = SaturatedI32(0.2f * static_cast<float>(deviation < 0 ? -deviation : deviation) +
                         0.8f * static_cast<float>(bc.accv));
  KVT_LOG(0) << "SetPacketStat" << ", average_uplink_jitter = " << report.average_uplink_jitter
             << ", loss_rate = " << report.loss_rate << ", bandwidth = " << report.bandwidth
             << ", accumulated_indicator_send = " << bc.acc << ", accumulated_indicator_base_send = " << bc.accbase;

  bc.curloss = report.loss_rate;
  // Loss rises with weight 3/8 and fades with 1/8: from 0, a report of 0.16 gives 0.06, and a
  // following report of 0 leaves 0.0525.
  if (bc.curloss >= bc.aloss) {
    bc.aloss = (3 * bc.curloss + 5 * bc.aloss) / 8;
  } else {
    bc.aloss = (7 * bc.aloss + bc.curloss) / 8;
  }
  if (bc.start_state >= -1) bc.start_loss_max = std::max(bc.start_loss_max, bc.curloss);
  update_pending_ = true;
}

// Not a pure query: it moves the start of the quiet period and may itself set the pending flag.
// During a hold, or before six RTT samples and a first check, only reports and spikes count.
bool QuaroBandwidthEstimation::TimeToUpdateUserBwEst(int64_t now) {
  BackChannel& bc = *back_channel_;
  if (bc.onhold > 0) return update_pending_;
  int64_t hold_wait = 20000;
  if (bc.holdcnt >= 8) {
    hold_wait = 120000;
  } else if (bc.holdcnt >= 5) {
    hold_wait = 60000;
  }
  if (bc.last_check_time <= 0 || bc.rtt_count < 6) return update_pending_;

  const int32_t cur = CurrentAverageRtt();
  const bool near = bc.arttmin > 0 && bc.rtt <= bc.arttmin + 50;
  const bool high = (cur > 49 || bc.rtt > 99) && !near;
  // Holds when the current average is already down to 49 or less while the smoothed one still lags
  // at 50 or more.
  const bool low_but_rising = cur <= 49 && bc.rtt <= 99 && !near && bc.artt_smooth >= 50;
  // A sign of queueing or 8% loss restarts the quiet period that a quick increase must wait out.
  if (high || low_but_rising || bc.curloss >= 0.08) bc.last_quick_bw_up_stop_time = now;
  if (bc.last_change_time > bc.last_quick_bw_up_stop_time) bc.last_quick_bw_up_stop_time = bc.last_change_time;

  // Needs an RTT sample newer than the last check, since each check clears rtt_updated, and at
  // least 101 kbps of room: with a ceiling of 600, a last result of 499 qualifies and 500 does
  // not.
  if (now - bc.last_check_time >= std::max<int64_t>(bc.arttmin, 140) && bc.rtt_updated && max_kbps_ >= 300 &&
      last_result_kbps_ > 0 && max_kbps_ - last_result_kbps_ >= 101 &&
      now - bc.last_quick_bw_up_stop_time >= hold_wait && bc.aloss < 0.1) {
    update_pending_ = true;
    KVT_LOG(0) << "TimeToUpdateUserBwEst" << "may be quick bw up, at_time = " << now
               << ", last_quick_bw_up_stop_time = " << bc.last_quick_bw_up_stop_time
               << ", diff = " << now - bc.last_quick_bw_up_stop_time;
  }
  return update_pending_;
}

void QuaroBandwidthEstimation::EndHold(int64_t now) {
  // Only a hold that runs can end: the end time dates the last hold, from which the hold count
  // is forgotten after a minute.
  if (back_channel_->onhold <= 0) return;
  back_channel_->onhold = -1;
  back_channel_->hold_end_time = now;
}

void QuaroBandwidthEstimation::CheckUserBandwidth(int64_t now) {
  BackChannel& bc = *back_channel_;
  const uint32_t ceiling = max_kbps_ == 0 ? kDefaultCeilingKbps : static_cast<uint32_t>(max_kbps_);
  // A minimum of 0 or one above the ceiling gives no floor, so floor never exceeds ceiling and the
  // two clamps cannot conflict.
  const uint32_t floor =
      (static_cast<uint32_t>(min_kbps_) > 0 && static_cast<uint32_t>(min_kbps_) <= ceiling) ? min_kbps_ : 0;
  check_time_ = now;
  // The estimate on entry; the later phases tell a raise from a cut by comparing bwe with it.
  const uint32_t pre = bc.bwe;
  const bool settled = level_ <= kLevel3 && bc.bwe_valid;
  bool queue_flag = false;
  bool changed = false;
  bool cut_to_sent = false;
  KVT_LOG(0) << "CheckUserBandwidth" << ", pre = " << pre << ", target = " << bc.target << ", rttmax = " << bc.rttmax
             << ", rtt = " << bc.rtt << ", artt = " << bc.artt << ", bwsent = " << bc.bwsent << ", acc = " << bc.acc
             << ", accbase = " << bc.accbase << ", diff = " << Diff() << ", min1 = " << bc.min1
             << ", aloss = " << bc.aloss << ", curloss = " << bc.curloss << ", arttmin = " << bc.arttmin
             << ", at_time = " << now << ", no_sufficient_bw = " << no_sufficient_bw_;

  // The start check skips phases 1 to 5 but is still clamped and published: a start of 300 gives
  // bwe 333, and that result then replaces the target of 300.
  if (bc.start_state == 1) {
    bc.start_state = 0;
    bc.start_bwsent = static_cast<int32_t>(bc.bwsent);
    // First part of a weighted sum of three differing delivered rates with weights 0.15, 0.25 and
    // 0.6: rates of 200, 400 and 500 give 30 + 100 + 300 = 430.
    bc.start_sum = static_cast<uint32_t>(0.15f * static_cast<float>(bc.bwsent));
    GetUserInitBandwidth(start_kbps_);
  } else {
    // Phase 1: reaction to the RTT and the queueing indicator.
    auto cut_to_delivered = [&]() {
      bc.bwe = bc.bwsent;
      cut_to_sent = true;
      // Marks a sharp fall against both the last result that was not a decrease and the current
      // estimate. With both at 500, a delivered rate of 300 qualifies, being below 350 and more
      // than 100 under pre.
      if (!bc.big_drop && static_cast<int64_t>(bc.bwsent) < static_cast<int64_t>(reference_kbps_) - 150 &&
          (static_cast<uint64_t>(pre) > static_cast<uint64_t>(bc.bwsent) + 100 ||
           0.6f * static_cast<float>(pre) > static_cast<float>(bc.bwsent))) {
        bc.big_drop = true;
      }
    };
    const int64_t diff = Diff();
    const int32_t low_rtt_limit = bc.min1 + (settled ? 90 : 110);
    if (bc.rtt < low_rtt_limit) {
      // Steps shrink as the queue grows: at 640 kbps, a diff of 20 adds 25, 40 adds 14 and 60 adds
      // 11. From 70 nothing is added and the check is counted in accCnt.
      if (diff <= 29) {
        bc.bwe += bc.bwe / 64 + 15;
      } else if (diff <= 49) {
        bc.bwe += bc.bwe / 128 + 9;
      } else if (diff <= 69) {
        bc.bwe += bc.bwe / 128 + 6;
      } else {
        queue_flag = true;
      }
    } else {
      // With min1 at 20, an average of 301 is severe, while 201 to 300 is only elevated.
      const bool severe = (bc.artt >= 251 && bc.artt > 3 * bc.min1 + 240) || (bc.artt >= 401 && bc.artt > bc.min1 + 280);
      if (severe) {
        if (diff > 200) {
          if (bc.bwe > bc.bwsent) {
            cut_to_delivered();
          } else {
            bc.bwe -= bc.bwe / 16;
          }
        } else if (diff > 150) {
          bc.bwe -= bc.bwe / 32;
        } else if (diff > 100) {
          bc.bwe -= bc.bwe / 64;
        }
        // Set even when diff is at most 100 and nothing was cut: the high RTT alone restarts the
        // quick-increase wait and lets phase 3 re-learn the minimum.
        changed = true;
        bc.last_change_time = now;
      } else {
        const bool elevated =
            (bc.artt >= 201 && bc.artt > bc.min1 + 180) || (bc.artt >= 151 && bc.artt > 2 * bc.min1 + 160);
        // An elevated RTT that is already falling causes no cut here.
        if (elevated && bc.artt > bc.artt_smooth) {
          changed = true;
          bc.last_change_time = now;
          if (diff > 250) {
            if (bc.bwe > bc.bwsent) cut_to_delivered();
          } else if (diff > 200) {
            bc.bwe -= bc.bwe / 64;
          } else if (diff > 100) {
            bc.bwe -= bc.bwe / 128;
          }
        }
      }
    }

    // Phase 2: a fresh RTT that left the estimate unchanged.
    if (bc.bwe_valid && bc.rtt_updated && bc.bwe == pre) {
      if ((bc.rttmax > bc.min1 + 140 && bc.artt > bc.artt_smooth) || bc.artt > bc.min1 + 120) {
        changed = true;
        // A settled 640 drops to 600 or 620 depending on diff; other estimates only get the change
        // mark.
        if (settled) {
          if (diff > 150) {
            bc.bwe = pre - (pre >> 4);
          } else if (diff > 80) {
            bc.bwe = pre - (pre >> 5);
          }
        }
        bc.last_change_time = now;
      }
    }

    // Phase 3: re-learning the RTT minimum.
    const bool fresh = bc.bwe_valid && bc.rtt_updated;
    // accCnt still holds the count from earlier checks, so this needs a fourth flagged check in a
    // row.
    const bool q1 = queue_flag && bc.accCnt >= 3 && bc.artt < bc.min1 + 50;
    bool q2 = false;
    bool q3 = false;
    // Both need low jitter or an RTT near the minimum: q2 means the estimate has climbed back to
    // the hold cap, q3 a steady RTT far above min1, taken as a new base.
    if (!(bc.var >= 3 && bc.artt >= bc.min1 + 45)) {
      q2 = bc.onhold > 0 && bc.bwe >= bc.chold;
      q3 = bc.var <= 1 && bc.artt > bc.min1 + 90;
    }
    if (level_ <= kLevel2) {
      if (fresh && changed && bc.var < 3) ResetLocalMinimalRtt();
    } else if (fresh && (((changed || queue_flag) && bc.var < 3) || q1 || q2 || q3)) {
      ResetLocalMinimalRtt();
      EndHold(now);
    }

    // Phase 4: the start estimate from the first delivered rates.
    if (static_cast<int32_t>(bc.bwsent) != bc.start_bwsent && bc.start_state >= -1) {
      const int32_t from = bc.start_state;
      --bc.start_state;
      bc.start_bwsent = static_cast<int32_t>(bc.bwsent);
      const bool stable = bc.artt > 0 && bc.rttmax < bc.min1 + 40 && bc.artt < bc.min1 + 20 && bc.artt < 100;
      const bool rose = (bc.arttmin > 0 && bc.start_rtt_max > bc.arttmin + 400) ||
                        (bc.start_rtt_min > 0 && bc.start_rtt_max > bc.start_rtt_min + 500);
      if (from == 0) {
        bc.start_sum = static_cast<uint32_t>(bc.start_sum + 0.25 * bc.bwsent);
        // A strong RTT rise ends the start phase early, with the second rate also taking the third
        // rate's weight.
        if (rose && bc.start_rtt_max >= 501 && !stable) {
          bc.start_sum = static_cast<uint32_t>(bc.start_sum + 0.6 * bc.bwsent);
          bc.bwe = bc.start_sum;
          bc.bwe_valid = true;
          bc.bwe_avg = bc.bwe;
          bc.start_state = -3;
          bc.last_change_time = now;
        }
      } else if (from == -1) {
        bc.start_sum = static_cast<uint32_t>(bc.start_sum + 0.6 * bc.bwsent);
        bc.start_loss_max = std::max(bc.start_loss_max, bc.aloss);
        const bool moderate = (bc.arttmin > 0 && bc.start_rtt_max > bc.arttmin + 250) ||
                              (bc.start_rtt_min > 0 && bc.start_rtt_max > bc.start_rtt_min + 350);
        // The delivered rates become the estimate only when RTT or loss shows that the path was
        // filled; otherwise phase 1 keeps stepping.
        if (!stable && (rose || (moderate && bc.start_loss_max > 0.4) || (moderate && bc.aloss > 0.25))) {
          double value = bc.start_sum;
          // Adds back what was lost, then 10% headroom by division: a sum of 430 at 10% loss gives
          // 477, then 530.
          if (1 - bc.aloss > 0.2 && bc.start_loss_max < 0.3) value = static_cast<uint32_t>(value / (1 - bc.aloss));
          bc.bwe = static_cast<uint32_t>(value / 0.9);
          bc.bwe_valid = true;
          bc.bwe_avg = bc.bwe;
          bc.last_change_time = now;
        }
      }
    }

    // Phase 5: lower bounds from the delivered rate.
    if (!(level_ <= kLevel3 && bc.bwe_valid && bc.bwe <= pre)) bc.bwe = std::max(bc.bwe, bc.bwsent);
    ChopBweForLowRecvBr(0);
    if (bc.rtt_updated) {
      bc.bwsent_sum = 0;
      bc.bwsent_count = 0;
    } else {
      bc.bwsent_sum += bc.bwsent;
      ++bc.bwsent_count;
      if (bc.bwsent_count >= 5) {
        const uint32_t avg = bc.bwsent_sum / bc.bwsent_count;
        // After five checks without an RTT sample the delivered average limits the estimate: with
        // an average of 100, a bwe of 250 gives 205 > 200 and is cut to 200.
        if (avg >= 81 && 0.9 * bc.bwe - 20 > 2.0 * avg) {
          bc.bwe = 2 * avg;
          bc.last_change_time = now;
          bc.bwsent_sum = 0;
          bc.bwsent_count = 0;
        }
      }
    }
    bc.bwe = std::max(bc.bwe, kMinEstimateKbps);
  }

  // Phase 6: the smoothed average and holds.
  if (level_ <= kLevel3) {
    if (bc.bwe < pre) bc.bwe_valid = true;
    bool apply_up_rule = true;
    if (!bc.bwe_valid) {
      bc.bwe_avg = bc.bwe;
      EndHold(now);
    } else {
      // Follows cuts faster than raises: from 200, an estimate of 300 gives 210 and one of 100
      // gives 180.
      bc.bwe_avg = bc.bwe >= bc.bwe_avg ? 0.9 * bc.bwe_avg + 0.1 * bc.bwe : 0.8 * bc.bwe_avg + 0.2 * bc.bwe;
      if (bc.bwe < pre) {
        bc.chold = bc.bwe_avg > 0 ? static_cast<uint32_t>(bc.bwe_avg) : static_cast<uint32_t>(max_kbps_);
        bc.onhold = now;
        // A cap less than 80 above the previous one counts as a repeat, lengthens later holds and
        // may not exceed the old cap: after 400, a cap of 450 becomes 400, while 480 stands
        // uncounted.
        if (static_cast<uint64_t>(bc.chold) < static_cast<uint64_t>(bc.prhold) + 80) {
          ++bc.holdcnt;
          bc.chold = std::min(bc.prhold, bc.chold);
        }
        bc.prhold = bc.chold;
        bc.up = 0;
        bc.goodrtt = 0;
        apply_up_rule = false;
      }
    }
    // Compared before this check's ceiling and hold cap, so an estimate pinned at the cap still
    // counts as rising when phase 1 raised it.
    if (apply_up_rule) bc.up = bc.bwe == pre ? 0 : bc.up + 1;
  }

  // Phase 7: counters and re-learning.
  bc.accCnt = queue_flag ? bc.accCnt + 1 : 0;
  if (bc.bwe < floor) {
    if (bc.big_drop) {
      bc.big_drop = false;
      reference_kbps_ = static_cast<int32_t>(floor);
    }
    const int32_t n = bc.below_min_count++;
    if (bc.artt < bc.min1 + 60 || !bc.bwe_valid) ResetLocalMinimalRtt();
    if (n >= 3) {
      // From the fourth check in a row below the floor it acts at once on a fresh, steady RTT,
      // otherwise from the thirtieth.
      const bool act = (!bc.rtt_updated || bc.var > 4) ? n + 1 >= 30 : true;
      if (act) {
        EndHold(now);
        ResetLocalMinimalRtt();
      }
    }
  } else {
    bc.below_min_count = 0;
  }
  // Rebasing brings diff back to 0, so raises can resume after a long flagged run. It must precede
  // the clearing of rttmax, which shows that a sample arrived.
  if (bc.accCnt >= 21 && bc.rttmax > 0 && bc.artt > 0) ResetLocalMinimalRtt();
  bc.rttmax = 0;
  bc.bwe = std::min(bc.bwe, ceiling);

  // Phase 8: hold release.
  if (level_ <= kLevel3) {
    const bool low_level = level_ <= kLevel1;
    const bool low_loss = bc.curloss < 0.08;
    // Taken again because re-learning above may have moved the baseline.
    const int64_t diff = Diff();
    // Levels 0 and 1 judge jitter in ms, levels 2 and 3 as a percentage of the average: var 6 at
    // 60 ms is 10.
    const int32_t t = low_level ? bc.var : (bc.artt == 0 ? 0 : bc.var * 100 / bc.artt);
    const bool calm = low_level ? (t <= (low_loss ? 8 : 2) && diff < 10) : (t <= 20 && diff < 30);
    const bool quiet = low_level ? t <= (low_loss ? 5 : 2) : t <= 10;
    bool quiet_rtt = false;
    if (low_level) {
      quiet_rtt = (bc.artt <= 49 && diff < 71) || (bc.artt < 90 && diff < 37) || bc.artt < 20;
    } else {
      quiet_rtt = (bc.artt < bc.min1 + 50 && diff < 81) || (bc.artt < bc.min1 + 80 && diff < 51) ||
                  bc.artt < bc.min1 + 30;
    }
    if (calm) {
      ++bc.goodrtt;
    } else if (quiet) {
      // Quiet jitter without a quiet RTT leaves the count as it is; only worse jitter clears it.
      if (quiet_rtt) ++bc.goodrtt;
    } else {
      bc.goodrtt = 0;
    }
    if (bc.onhold == -1) {
      if (bc.hold_end_time > 0 && now - bc.hold_end_time >= 60001) bc.holdcnt = 0;
    } else {
      // At levels 2 and 3, two counted holds allow 20 s. With a count of 0 the limit is 0, and the
      // hold ends in the check that began it.
      const int64_t longest = low_level ? std::min<int64_t>(bc.holdcnt * 20000LL, 150000)
                                        : std::min<int64_t>(bc.holdcnt * 10000LL, 40000);
      const int32_t release_up = low_level ? 10 : 5;
      const int32_t release_goodrtt = low_level ? 8 : 4;
      const int32_t cap_goodrtt = low_level ? 25 : 10;
      if (now - bc.onhold >= longest || (bc.up >= release_up && bc.goodrtt >= release_goodrtt) ||
          bc.goodrtt >= cap_goodrtt) {
        EndHold(now);
      } else {
        bc.bwe = std::min(bc.bwe, bc.chold);
      }
    }
  }

  // Phase 9: publish.
  KVT_LOG(0) << "CheckUserBandwidth" << ", onhold = " << bc.onhold << ", chold = " << bc.chold
             << ", prhold = " << bc.prhold << ", holdcnt = " << bc.holdcnt << ", goodrtt = " << bc.goodrtt
             << ", up = " << bc.up << ", var = " << bc.var << ", loss = " << bc.curloss << ", bwe = " << bc.bwe
             << ", diff = " << Diff() << ", accCnt = " << bc.accCnt << ", acca = " << bc.acca
             << ", accv = " << bc.accv;
  // Applied after the hold cap, so a hold cannot keep the result under the floor.
  bc.bwe = std::max(bc.bwe, floor);
  const uint32_t result = bc.bwe;
  bc.target = static_cast<int32_t>(result);
  bc.result_kbps = result;
  if (result >= pre) {
    bc.big_drop = false;
    reference_kbps_ = static_cast<int32_t>(result);
  }
  bc.rtt_updated = false;
  bc.last_check_time = now;
  last_result_kbps_ = static_cast<int32_t>(result);
  update_pending_ = false;
  if (bc.bwe_valid) {
    // Set at once, for example by 539 under a ceiling of 600, but cleared only after more than 2 s
    // without such a check.
    if (cut_to_sent || 0.9 * ceiling > result) {
      no_sufficient_bw_ = true;
      no_sufficient_bw_time_ = now;
    } else if (no_sufficient_bw_ && now - no_sufficient_bw_time_ >= 2001) {
      no_sufficient_bw_ = false;
      no_sufficient_bw_time_ = now;
    }
  }
}

bool QuaroBandwidthEstimation::GetNetworkParameters(int64_t* kbps) const {
  const int64_t value = back_channel_->result_kbps != 0 ? back_channel_->result_kbps : start_kbps_;
  if (value <= 0) return false;
  *kbps = value;
  return true;
}

void QuaroBandwidthEstimation::GetUserInitBandwidth(int start) {
  back_channel_->target = start;
  back_channel_->bwe = static_cast<uint32_t>(static_cast<float>(start) / 0.9f);
}

void QuaroBandwidthEstimation::ResetLocalMinimalRtt() {
  BackChannel& bc = *back_channel_;
  bc.accbase = bc.acc;
  // Adds 20 ms of slack to the latest RTT and keeps min1 within 15 to 800; later averages can
  // lower it again.
  if (bc.rtt < -5) {
    bc.min1 = kMinLocalRtt;
  } else if (bc.rtt >= 781) {
    bc.min1 = kMaxLocalRtt;
  } else {
    bc.min1 = bc.rtt + 20;
  }
}

void QuaroBandwidthEstimation::ChopBweForLowRecvBr(int /*unused*/) {
  BackChannel& bc = *back_channel_;
  const int64_t diff = Diff();
  int32_t limit = 300;
  double threshold = 0.2;
  if (level_ == kLevel4) {
    limit = 800;
    threshold = 0.5;
  } else if (level_ == kLevel3) {
    threshold = diff < 60 ? 0.4 : 0.3;
  }
  if (!(bc.aloss > threshold || (bc.aloss > 0.2 && diff > limit))) return;
  // Acts only when the estimate is over twice the delivered rate, multiplied in 64 bits to avoid
  // wrapping. At 500 with 200 delivered and a diff of 100 the result is 400; from a diff of 401 it
  // would be 200.
  if (static_cast<uint64_t>(bc.bwsent) * 2 < bc.bwe && ((bc.bwe >= 301 && diff > limit / 2) || bc.bwsent >= 151)) {
    bc.bwe = diff >= 401 ? bc.bwsent : 2 * bc.bwsent;
    bc.last_change_time = check_time_;
  }
}

int QuaroBandwidthEstimation::MaxSendBr2MaxBw(uint32_t a, uint32_t b, bool with_margin, int extra) {
  return static_cast<int>(a != 0 ? a : b) + (with_margin ? 50 : 0) + extra;
}

int QuaroBandwidthEstimation::MaxBw2MaxSendBr(int bw, bool with_margin, int extra) {
  const int value = bw - extra;
  if (!with_margin) return value;
  // Stops at 0 instead of going negative. Above that it undoes the margin of MaxSendBr2MaxBw: 600
  // becomes 650 and comes back as 600.
  return value <= 50 ? 0 : value - 50;
}

int QuaroBandwidthEstimation::GetResetThresholdBw(int a, uint32_t b) {
  return a > 0 && static_cast<uint32_t>(a) <= b ? a : 0;
}

}  // namespace quaro::kvt
