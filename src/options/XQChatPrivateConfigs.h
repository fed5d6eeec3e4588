#pragma once
// The options that matter only when the application runs against its own servers instead of the
// downloaded server configuration: the switch of the download itself, the fixed chat, REST and
// configuration servers, the TLS switch of the chat server and the address domains. Part of the
// chat options (XQChatConfigs), which owns it.
#include <cstdint>
#include <string>

namespace tenvik {

class XQChatPrivateConfigs {
 public:
  XQChatPrivateConfigs() = default;
  virtual ~XQChatPrivateConfigs() = default;
  XQChatPrivateConfigs(const XQChatPrivateConfigs&) = delete;
  XQChatPrivateConfigs& operator=(const XQChatPrivateConfigs&) = delete;

  // Server configuration by download; when false the fixed servers below are used and neither
  // the access point nor the event loop is started.
  bool enableDnsConfig = true;
  // Port of the fixed chat server; -1 means none.
  int32_t chatPort = -1;
  // Host of the fixed chat server.
  std::string chatServer;
  // URL of the fixed REST server ("https://host:port").
  std::string restServer;
  // Address of the fixed server-configuration host.
  std::string dnsServer;
  // Domain of user addresses; empty means the service's default chat domain.
  std::string chatDomain;
  // Domain of group addresses; empty means the service's default group domain.
  std::string groupDomain;
  // Domain of real-time-communication URLs.
  std::string rtcUrlDomain;
  // Whether the fixed chat server is reached over TLS.
  bool enableTLSConnection = false;
};

}  // namespace tenvik
