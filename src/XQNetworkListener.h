#pragma once
// Network changes as the platform layer reports them to the core client, which hands them to
// the session and the runtime; also the numbering of the network types.

namespace tenvik {

class XQNetworkListener {
 public:
  enum XQNetworkType : int {
    NETWORK_NONE = 0,    // no network
    NETWORK_CABLE = 1,   // a wired route
    NETWORK_WIFI = 2,    // Wi-Fi or another non-cellular route
    NETWORK_MOBILE = 3,  // cellular
  };

  virtual ~XQNetworkListener() = default;
  // The network is now of |type|; |forceReconnect| asks for a reconnect even when the
  // connection looks up.
  virtual void onNetworkChanged(XQNetworkType type, bool forceReconnect) = 0;
};

}  // namespace tenvik
