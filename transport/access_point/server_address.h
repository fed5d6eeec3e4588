// One candidate access-point server: its address text, who names it (the embedded list and host
// name results, counted), its best answer time and its failure bench. Kept in a
// ServerAddressCollection; all times are millisecond ticks of the access-point clock.
#pragma once

#include <cstdint>
#include <string>

namespace quaro::access_point {

class ServerAddress {
 public:
  // A server at |address| (IP text without port) named by nobody yet.
  explicit ServerAddress(std::string address);

  // Adds a reference: an embedded one with position |order_id| when it is not 0, a resolved one
  // when it is 0.
  void AddRef(int32_t order_id);
  // Removes one resolved reference when |dns|, else one embedded reference.
  void DelRef(bool dns);

  // Records an answer after |ms|: keeps the best time and clears failures and the bench.
  void ReportSuccess(uint16_t ms);
  // Records a failure at |now| unless the server is benched already; benches it for the back-off
  // of its failure count and logs it under |server_type_name|.
  void ReportFailure(uint64_t now, const std::string& server_type_name);
  // Records that a selection at |now| took this server.
  void SelectServer(uint64_t now) { selected_at_ = now; }
  // Forgets best time, failures, bench and selection.
  void Reset();

  // True while an embedded or a resolved reference holds it.
  bool HasRef() const { return embedded_refs_ > 0 || dns_refs_ > 0; }
  const std::string& Address() const { return address_; }
  // True while a host-name result names it.
  bool IsDns() const { return dns_refs_ > 0; }
  int32_t OrderId() const { return order_id_; }
  // True when |now| is not before the end of its bench.
  bool IsAccessable(uint64_t now) const { return now >= disabled_until_; }
  // "(" kind " " best time " ms)", kind "DNS+PRE", "PRE", "DNS" or empty.
  std::string Tag() const;

  int32_t EmbeddedRefs() const { return embedded_refs_; }
  int32_t DnsRefs() const { return dns_refs_; }
  uint16_t BestTime() const { return best_time_; }
  uint16_t FailureCount() const { return failure_count_; }
  uint64_t DisabledUntil() const { return disabled_until_; }
  uint64_t SelectedAt() const { return selected_at_; }

 private:
  std::string address_;
  int32_t order_id_ = 0;
  int32_t embedded_refs_ = 0;
  int32_t dns_refs_ = 0;
  uint16_t best_time_ = 65535;
  uint16_t failure_count_ = 0;
  uint64_t disabled_until_ = 0;
  uint64_t selected_at_ = 0;
};

}  // namespace quaro::access_point
