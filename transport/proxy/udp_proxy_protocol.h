// The messages of the UDP cloud proxy (server type 6, uris 1 to 8): login, reset, keep-alive,
// goodbye and session information. Sent and handled by ProxyClientUdp; the four it receives have
// a create() for its dispatcher.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "transport/commons/packet.h"

namespace quaro::transport::proxy::protocol {

// The TCP proxy's messages use 5 with overlapping uris, so a uri identifies a message only
// together with its server type: uri 3 is a reset here but a link request there.
inline constexpr uint16_t kUdpProxyServerType = 6;

// Login request, answered by PProxyUdpLoginResponse. The application id has a field of its own,
// whereas the TCP proxy's PJoinReq carries it in detail under key 1.
class PProxyUdpLoginRequest : public commons::packet {
 public:
  static constexpr uint16_t kUri = 1;
  PProxyUdpLoginRequest() : packet(kUdpProxyServerType, kUri) {}
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  uint32_t value = 0;
  std::string sid;
  std::string ticket;
  std::string appId;
  std::map<int, std::string> detail;
};

// Answer to the login request. Its id names the connection that a later PProxyUdpReset refers to.
class PProxyUdpLoginResponse : public commons::packet {
 public:
  static constexpr uint16_t kUri = 2;
  PProxyUdpLoginResponse() : packet(kUdpProxyServerType, kUri) {}
  // Needs no instance, so a dispatcher can make the object before reading the body. The object
  // comes from new as a raw pointer, and the receiver of that pointer has to see to its deletion.
  static commons::packet* create() { return new PProxyUdpLoginResponse(); }
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  // 0: logged in.
  uint32_t code = 0;
  // The connection id.
  uint32_t id = 0;
  // Key 1: the client's public address as text.
  std::map<int, std::string> detail;
};

// Sent by the proxy to reset the connection named by id.
class PProxyUdpReset : public commons::packet {
 public:
  static constexpr uint16_t kUri = 3;
  PProxyUdpReset() : packet(kUdpProxyServerType, kUri) {}
  static commons::packet* create() { return new PProxyUdpReset(); }
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  uint32_t code = 0;
  // The connection being reset.
  uint32_t id = 0;
  std::map<int, std::string> detail;
};

// Keep-alive probe, answered by PProxyUdpPong. It has no create() because the client only sends
// it. The detail map is written after ts even when empty, so the body differs from that of the TCP
// proxy's PPing.
class PProxyUdpPing : public commons::packet {
 public:
  static constexpr uint16_t kUri = 4;
  PProxyUdpPing() : packet(kUdpProxyServerType, kUri) {}
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  uint64_t ts = 0;
  std::map<int, std::string> detail;
};

class PProxyUdpPong : public commons::packet {
 public:
  static constexpr uint16_t kUri = 5;
  PProxyUdpPong() : packet(kUdpProxyServerType, kUri) {}
  static commons::packet* create() { return new PProxyUdpPong(); }
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  uint64_t ts = 0;
  std::map<int, std::string> detail;
};

// Goodbye: the header alone.
class PProxyUdpQuit : public commons::packet {
 public:
  static constexpr uint16_t kUri = 6;
  // With no marshall or unmarshall override the base packet's versions run; a field added here
  // would need both to reach the wire.
  PProxyUdpQuit() : packet(kUdpProxyServerType, kUri) {}
  uint16_t get_uri() const override { return kUri; }
};

// Session information for the proxy, answered by PProxyUdpConfigResponse. All values travel as
// text, numbers included.
class PProxyUdpConfigRequest : public commons::packet {
 public:
  static constexpr uint16_t kUri = 7;
  PProxyUdpConfigRequest() : packet(kUdpProxyServerType, kUri) {}
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  // 0 sequence number, 1 vid, 2 channel session id, 3 SDK version.
  std::map<int, std::string> detail;
};

// Answer to PProxyUdpConfigRequest, tied to it by the sequence number: a request with "7" under
// detail key 0 is answered with seq "7". The TCP proxy has no such message and reports a failed
// configuration through PChannelStatus with kNoLink.
class PProxyUdpConfigResponse : public commons::packet {
 public:
  static constexpr uint16_t kUri = 8;
  PProxyUdpConfigResponse() : packet(kUdpProxyServerType, kUri) {}
  static commons::packet* create() { return new PProxyUdpConfigResponse(); }
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  // 0: accepted.
  uint16_t code = 0;
  // The sequence number answered, in decimal.
  std::string seq;
};

}  // namespace quaro::transport::proxy::protocol
