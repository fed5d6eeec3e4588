// The network events of a platform delegate: handler tables keyed by their owner. The delegate
// raises them; each owner (proxy controller, transport helper, automatic fallback) removes its
// entries in its destructor.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

namespace quaro::transport {

class TransportDelegateEvent {
 public:
  using NetworkChangedHandler = std::function<void(bool, int, int)>;
  using NetworkPreChangeHandler = std::function<void()>;
  using VpnStatusChangedHandler = std::function<void(int, const std::set<std::string>&, int)>;

  TransportDelegateEvent() = default;
  TransportDelegateEvent(const TransportDelegateEvent&) = delete;
  TransportDelegateEvent& operator=(const TransportDelegateEvent&) = delete;

  // Inserts or replaces |owner|'s handler |fn|.
  void AddNetworkChangedEventHandler(void* owner, NetworkChangedHandler fn) { changed_[owner] = std::move(fn); }
  void AddNetworkPreChangEventHandler(void* owner, NetworkPreChangeHandler fn) { pre_change_[owner] = std::move(fn); }
  void AddVpnStatusChangedEventHandler(void* owner, VpnStatusChangedHandler fn) { vpn_[owner] = std::move(fn); }
  // Erases |owner|'s handler.
  void RemoveNetworkChangedEventHandler(void* owner) { changed_.erase(owner); }
  void RemoveNetworkPreChangEventHandler(void* owner) { pre_change_.erase(owner); }
  void RemoveVpnStatusChangedEventHandler(void* owner) { vpn_.erase(owner); }

  // Calls every handler of the event (for the delegate's implementer). A copy is walked, so a
  // handler may add or remove entries.
  void RaiseNetworkChanged(bool up, int a, int b) {
    auto handlers = changed_;
    for (auto& [owner, fn] : handlers) fn(up, a, b);
  }
  void RaiseNetworkPreChange() {
    auto handlers = pre_change_;
    for (auto& [owner, fn] : handlers) fn();
  }
  void RaiseVpnStatusChanged(int status, const std::set<std::string>& names, int type) {
    auto handlers = vpn_;
    for (auto& [owner, fn] : handlers) fn(status, names, type);
  }

  size_t handler_count() const { return changed_.size() + pre_change_.size() + vpn_.size(); }

 private:
  std::map<void*, NetworkChangedHandler> changed_;
  std::map<void*, NetworkPreChangeHandler> pre_change_;
  std::map<void*, VpnStatusChangedHandler> vpn_;
};

}  // namespace quaro::transport
