// Feeds arbitrary bytes to the report link as if an edge had sent them (acknowledgements cut from
// the stream by their length), reads them as the second report record, and checks that a report
// packet built from them reads back to the header it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/report/grs_protocol_item.h"
#include "transport/report/grs_report_item.h"
#include "transport/report/report_edge_link.h"

namespace {

using namespace quaro;

// Gives the link no transport, no timer and a clock stuck at 0, so its only input is what the
// entry point hands to OnData.
class NoUtils : public report::ReportClientUtilsInterface {
 public:
  transport::INetworkTransport* CreateTransport(transport::INetworkTransportObserver*,
                                                report::ReportTransportType) override {
    return nullptr;
  }
  std::unique_ptr<transport::TimerInterface> CreateTimer(std::function<void()>&&, uint64_t, bool) override {
    return nullptr;
  }
  uint64_t TickMs() override { return 0; }
  uint32_t NowSec() override { return 0; }
  void SetEdgeSni(const std::string&) override {}
};

class CountingCallback : public report::ReportEdgeLinkCalback {
 public:
  void OnConnect(report::ReportEdgeLinkInterface*, bool) override {}
  void OnError(report::ReportEdgeLinkInterface*, transport::TransportErrorType) override {}
  void OnPacketRecv(uint64_t) override { ++acks; }
  size_t acks = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  NoUtils utils;
  CountingCallback callback;
  const uint32_t vid = 9;
  report::ReportEdgeLink link(&utils, &callback, vid);
  size_t offset = 0;
  // The whole remainder is offered on each turn. A result of 0 or less ends the loop, so each
  // further turn advances by at least one byte.
  while (offset < size) {
    const int used = link.OnData(nullptr, bytes + offset, size - offset);
    if (used <= 0) break;
    if (static_cast<size_t>(used) > size - offset) std::abort();
    offset += static_cast<size_t>(used);
  }
  // Bounds acknowledgements by input length: 10 bytes allow 10 / 3 + 1 = 4 of them, and a fifth
  // aborts.
  if (callback.acks > size / 3 + 1) std::abort();

  commons::unpacker in(data, size);
  base::grs::GRSReportItem item;
  in >> item;

  // Bytes 0 to 9 supply the packet fields and Encode's arguments, byte 10 is skipped, and the
  // payload starts at 11, so it is empty for an 11-byte input.
  if (size >= 11) {
    report::ReportPacket packet;
    packet.type = data[0];
    packet.flag = data[1];
    packet.vid = static_cast<uint32_t>(data[2]) << 8 | data[3];
    packet.value = static_cast<uint32_t>(data[4]) << 16 | data[5];
    packet.payload.assign(bytes + 11, size - 11);
    // Byte 6 lands above bit 31 to show that the header keeps just the low 32 bits: bytes 1 and 5
    // give (1 << 40) + 5, and 5 is expected back.
    const uint64_t sequence = static_cast<uint64_t>(data[6]) << 40 | data[7];
    // Setting the low bit keeps the fallback vid from being zero.
    const std::string encoded = report::ReportEdgeLink::Encode(sequence, packet, data[8], data[9] | 1u);
    if (encoded.size() < 20) std::abort();
    // The header is read from the third byte on; the size check above keeps this subtraction from
    // wrapping.
    commons::unpacker read(encoded.data() + 2, encoded.size() - 2);
    base::grs::GRSProtocolItem header;
    read >> header;
    // A packet vid of zero must be replaced by the fallback: with data[9] = 4 the header has to
    // carry 5.
    const uint32_t expected_vid = packet.vid != 0 ? packet.vid : (data[9] | 1u);
    if (!read.good() || header.type != packet.type || header.sequence != static_cast<uint32_t>(sequence) ||
        header.vid != expected_vid || header.value != packet.value) {
      std::abort();
    }
    // A packet of type 6 has a header two bytes longer, so its payload starts at 22 instead of 20.
    const size_t header_size = packet.type == 6 ? 22 : 20;
    if (encoded.substr(header_size) != packet.payload) std::abort();
  }
  return 0;
}
