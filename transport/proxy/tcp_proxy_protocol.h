// The messages of the TCP cloud proxy (server type 5, uris 1 to 11): login, link allocation and
// release, link status, datagrams and stream bytes on links, keep-alive and session information.
// Sent and handled by ProxyClientTcp; the six it receives have a create() for its dispatcher.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "transport/commons/ip.h"
#include "transport/commons/packet.h"

namespace quaro::transport::proxy::protocol {

inline constexpr uint16_t kTcpProxyServerType = 5;
// The link id of messages that concern no link.
inline constexpr uint16_t kNoLink = 0xFFFF;
// The largest payloads that keep a message within 65,535 bytes.
inline constexpr size_t kMaxUdpDataPayload = 65519;
inline constexpr size_t kMaxTcpDataPayload = 65525;
// channelKind of PAllocateChannelReq.
inline constexpr uint8_t kUdpLinkKind = 2;
inline constexpr uint8_t kTcpLinkKind = 4;

// The 32-bit form of an IPv4 |address| (a.b.c.d as a*2^24 + b*2^16 + c*2^8 + d); 0 otherwise.
uint32_t AddressToIp(const commons::ip::sockaddr_t& address);
// The IPv4 socket address of |ip| and |port|.
commons::ip::sockaddr_t IpToAddress(uint32_t ip, uint16_t port);

// Login request (uri 1).
class PJoinReq : public commons::packet {
 public:
  static constexpr uint16_t kUri = 1;
  PJoinReq() : packet(kTcpProxyServerType, kUri) {}
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  uint32_t value = 0;
  std::string sid;
  std::string ticket;
  // Key 1: the application id.
  std::map<int, std::string> detail;
};

// Login answer (uri 2).
class PJoinRes : public commons::packet {
 public:
  static constexpr uint16_t kUri = 2;
  PJoinRes() : packet(kTcpProxyServerType, kUri) {}
  static commons::packet* create() { return new PJoinRes(); }
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  // 0: joined.
  uint32_t code = 0;
  // Key 1: the client's public address as the proxy sees it.
  std::map<int, std::string> detail;
};

// Request for a new link (uri 3).
class PAllocateChannelReq : public commons::packet {
 public:
  static constexpr uint16_t kUri = 3;
  PAllocateChannelReq() : packet(kTcpProxyServerType, kUri) {}
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  uint32_t requestNo = 0;
  uint8_t channelKind = 0;
  // TCP link: the remote server; UDP link: 0.
  uint32_t ip = 0;
  uint16_t port = 0;
};

// Answer to uri 3 (uri 4).
class PAllocateChannelRes : public commons::packet {
 public:
  static constexpr uint16_t kUri = 4;
  PAllocateChannelRes() : packet(kTcpProxyServerType, kUri) {}
  static commons::packet* create() { return new PAllocateChannelRes(); }
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  uint32_t requestNo = 0;
  // 0: allocated.
  uint16_t code = 0;
  uint16_t linkId = 0;
};

// Closes a link (uri 5).
class PReleaseChannelReq : public commons::packet {
 public:
  static constexpr uint16_t kUri = 5;
  PReleaseChannelReq() : packet(kTcpProxyServerType, kUri) {}
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  uint16_t linkId = 0;
};

// A link's state changed, or a configuration message failed (uri 6).
class PChannelStatus : public commons::packet {
 public:
  static constexpr uint16_t kUri = 6;
  PChannelStatus() : packet(kTcpProxyServerType, kUri) {}
  static commons::packet* create() { return new PChannelStatus(); }
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  // kNoLink: the status concerns the last PChannelConfig.
  uint16_t linkId = 0;
  // 0: no fault.
  uint16_t status = 0;
  std::string text;
};

// One datagram on a UDP link (uri 7), both ways.
class PUdpData : public commons::packet {
 public:
  static constexpr uint16_t kUri = 7;
  PUdpData() : packet(kTcpProxyServerType, kUri) {}
  static commons::packet* create() { return new PUdpData(); }
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  // From the client: the destination; from the proxy: the source. IPv4 only.
  uint32_t ip = 0;
  uint16_t port = 0;
  uint16_t linkId = 0;
  std::string payload;
};

// Stream bytes on a TCP link (uri 8), both ways.
class PTcpData : public commons::packet {
 public:
  static constexpr uint16_t kUri = 8;
  PTcpData() : packet(kTcpProxyServerType, kUri) {}
  static commons::packet* create() { return new PTcpData(); }
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  uint16_t linkId = 0;
  std::string payload;
};

// Keep-alive probe (uri 9).
class PPing : public commons::packet {
 public:
  static constexpr uint16_t kUri = 9;
  PPing() : packet(kTcpProxyServerType, kUri) {}
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  // The sender's monotonic milliseconds.
  uint64_t ts = 0;
};

// Answer to uri 9 (uri 10).
class PPong : public commons::packet {
 public:
  static constexpr uint16_t kUri = 10;
  PPong() : packet(kTcpProxyServerType, kUri) {}
  static commons::packet* create() { return new PPong(); }
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  // The ping's ts, echoed.
  uint64_t ts = 0;
};

// Session information for the proxy (uri 11).
class PChannelConfig : public commons::packet {
 public:
  static constexpr uint16_t kUri = 11;
  PChannelConfig() : packet(kTcpProxyServerType, kUri) {}
  void marshall(commons::packer& out) const override;
  void unmarshall(commons::unpacker& in) override;
  uint16_t get_uri() const override { return kUri; }

  uint16_t linkId = kNoLink;
  // 0 sequence number, 1 vid, 2 channel session id, 3 SDK version (decimal texts where numeric).
  std::map<int, std::string> detail;
};

}  // namespace quaro::transport::proxy::protocol
