#pragma once
// Network changes as the platform layer reports them to the core client, which hands them to
// the session and the runtime; also the numbering of the network types.

namespace tenvik {

class XQNetworkListener {
 public:
  enum XQNetworkType : int {
    NETWORK_NONE = 0,    // no network
    NETWORK_CABLE = 1,   // a wired route (the platform layer never reports it)
    NETWORK_MOBILE = 2,  // mobile data
    NETWORK_WIFI = 3,    // Wi-Fi
  };

  virtual ~XQNetworkListener() = default;
  // The network is now of |type| (any value above 0 means a network is present); the flag is
  // false for the report at start-up and true for a reachability change.
  virtual void onNetworkChanged(XQNetworkType type, bool forceReconnect) = 0;
};

}  // namespace tenvik
