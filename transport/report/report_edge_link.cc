/*
 * Carries report packets over one transport at a time and tells the client of connects, failures
 * and acknowledgements. A connect attempt runs against a timer; a failure, a time-out or a later
 * break drops the transport before the callback, so the client can call Activate from inside it.
 * SendPacket has Encode build the bytes with the current clock and vid.
 */
#include "transport/report/report_edge_link.h"

#include "transport/commons/packer.h"
#include "transport/logging/safe_logger.h"
#include "transport/report/grs_protocol_item.h"

namespace quaro::report {
namespace {

// For this type the payload is preceded by its own u16 size; for others it directly follows the
// header.
constexpr uint8_t kTypeWithPayloadLength = 6;
constexpr uint8_t kUnchangedFlag = 101;

std::string Masked(const commons::ip::sockaddr_t& address) { return commons::ip::to_desensitize_string(address); }

}  // namespace

// The vid is kept by reference, so the variable behind it must outlive the link.
ReportEdgeLink::ReportEdgeLink(ReportClientUtilsInterface* utils, ReportEdgeLinkCalback* callback,
                               const uint32_t& internal_vid)
    : internal_vid_(internal_vid), utils_(utils), callback_(callback) {}

ReportEdgeLink::~ReportEdgeLink() { Deactivate(); }

void ReportEdgeLink::Activate(const commons::ip::sockaddr_t& address, ReportTransportType type) {
  transport::INetworkTransport* created = utils_ != nullptr ? utils_->CreateTransport(this, type) : nullptr;
  // The old transport goes even when no new one was made, which leaves the link inactive.
  if (transport_ != nullptr) transport_->Destroy();
  transport_ = created;
  remote_ = address;
  transport_type_ = type;
  if (transport_ == nullptr) {
    // Inactive: no transport, so no connect time-limit either.
    connect_timer_.reset();
    QUARO_LOG(kError) << "[RS]activate failed, transport invalid";
    return;
  }
  QUARO_LOG(kInfo) << "[RS]start connecting to: " << Masked(address);
  transport_->Connect(remote_, commons::ip::sockaddr_t{});
  connect_timer_ = utils_->CreateTimer([this] { OnConnectTimeout(); }, kEdgeLinkConnectionTimeout, false);
}

void ReportEdgeLink::Deactivate() {
  connect_timer_.reset();
  if (transport_ != nullptr) {
    transport::INetworkTransport* transport = transport_;
    // Cleared before Destroy, so that a call back into the link finds it inactive.
    transport_ = nullptr;
    transport->Destroy();
  }
}

bool ReportEdgeLink::IsReady() const { return transport_ != nullptr && transport_->IsConnected(); }

std::string ReportEdgeLink::Encode(uint64_t sequence, const ReportPacket& packet, uint32_t now_sec, uint32_t vid) {
  base::grs::GRSProtocolItem item;
  item.type = packet.type;
  // Flag 101 passes unchanged; another flag n is sent as the low byte of 2n + 1, so 3 becomes 7.
  item.flag = packet.flag == kUnchangedFlag ? kUnchangedFlag : static_cast<uint8_t>(packet.flag * 2 + 1);
  item.sequence = static_cast<uint32_t>(sequence);
  item.time = now_sec;
  item.vid = packet.vid != 0 ? packet.vid : vid;
  item.value = packet.value;
  commons::packer out;
  out << item;
  if (packet.type == kTypeWithPayloadLength) out << static_cast<uint16_t>(packet.payload.size());
  out.push(packet.payload.data(), packet.payload.size());
  // Called last, once the content is complete: for type 6 with a 100-byte payload that is 18 + 2 +
  // 100 = 120 bytes.
  out.pack();
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

void ReportEdgeLink::SendPacket(uint64_t sequence, const ReportPacket& packet) {
  if (transport_ == nullptr) return;
  const std::string bytes = Encode(sequence, packet, utils_->NowSec(), internal_vid_);
  // A packet that does not fit the u16 length encodes to nothing and is not sent.
  if (bytes.empty()) return;
  transport_->SendBuffer(bytes.data(), bytes.size());
}

void ReportEdgeLink::OnConnect(transport::INetworkTransport*, bool connected) {
  if (connected) {
    connect_timer_.reset();
  } else {
    QUARO_LOG(kWarning) << "[RS]connection abort, remote: " << Masked(remote_);
    Deactivate();
  }
  if (callback_ != nullptr) callback_->OnConnect(this, connected);
}

void ReportEdgeLink::OnConnectTimeout() {
  QUARO_LOG(kWarning) << "[RS]connection timeout, remote: " << Masked(remote_);
  // A time-out takes the same path as a failed connect, so the client reports the edge and looks
  // for another.
  OnConnect(transport_, false);
}

void ReportEdgeLink::OnError(transport::INetworkTransport*, transport::TransportErrorType error) {
  QUARO_LOG(kError) << "[RS]connection error, remote: " << Masked(remote_);
  Deactivate();
  if (callback_ != nullptr) callback_->OnError(this, error);
}

void ReportEdgeLink::OnPacket(transport::INetworkTransport*, commons::unpacker& in, uint16_t, uint16_t) {
  base::grs::GRSProtocolItem item;
  in >> item;
  // Of the header only the sequence is used; the client erases the cached packet by it.
  if (callback_ != nullptr) callback_->OnPacketRecv(item.sequence);
}

}  // namespace quaro::report
