/*
 * Keeps the score of one server. References record who names it, while answers and failures set
 * its best time and the tick until which it is benched. Failures in a row lengthen the bench, and
 * one success or a reset ends it.
 */
#include "transport/access_point/server_address.h"

#include <algorithm>
#include <utility>

#include "transport/access_point/access_point_log.h"
#include "transport/access_point/predefines.h"
#include "transport/commons/ip.h"

namespace quaro::access_point {

ServerAddress::ServerAddress(std::string address) : address_(std::move(address)) {}

void ServerAddress::AddRef(int32_t order_id) {
  // Zero marks a resolved reference, so embedded positions must start at 1.
  if (order_id != 0) {
    ++embedded_refs_;
    order_id_ = order_id;
  } else {
    ++dns_refs_;
  }
}

void ServerAddress::DelRef(bool dns) {
  if (dns) {
    --dns_refs_;
  } else {
    --embedded_refs_;
  }
}

void ServerAddress::ReportSuccess(uint16_t ms) {
  best_time_ = std::min(best_time_, ms);
  failure_count_ = 0;
  disabled_until_ = 0;
  selected_at_ = 0;
}

void ServerAddress::ReportFailure(uint64_t now, const std::string& server_type_name) {
  if (disabled_until_ > now) return;  // still benched: the failure is already counted
  selected_at_ = 0;
  if (failure_count_ < UINT16_MAX) ++failure_count_;
  // The count is at least 1 here. A first failure at 10000 benches until 12000, one at 11000 is
  // ignored, and one at 12000 counts as the second and benches until 16000.
  const uint64_t back_off = kServerBackIntervals[std::min<size_t>(failure_count_, kServerBackIntervalCount - 1)];
  disabled_until_ = now + back_off;
  QUARO_AP_LOG(kInfo) << "[ap] " << server_type_name << " ip: " << commons::ip::to_desensitize_string(address_)
                      << " failed " << failure_count_ << " times, will be disabled for " << back_off << " ms";
}

void ServerAddress::Reset() {
  best_time_ = 65535;
  failure_count_ = 0;
  disabled_until_ = 0;
  selected_at_ = 0;
}

std::string ServerAddress::Tag() const {
  std::string kind;
  if (dns_refs_ > 0 && embedded_refs_ > 0) {
    kind = "DNS+PRE";
  } else if (embedded_refs_ > 0) {
    kind = "PRE";
  } else if (dns_refs_ > 0) {
    kind = "DNS";
  }
  // Before the first answer the time shows as 65535.
  return "(" + kind + " " + std::to_string(best_time_) + " ms)";
}

}  // namespace quaro::access_point
