// Feeds arbitrary stream and control frames from a peer into a server session: stream options,
// unknown and bidirectional ids, cached frames, time-wait and expiry must never crash the session.
// Input: records of (kind byte, 16-bit length, bytes); kind bit 0 picks a control frame, bit 1
// lets one second pass first.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "kvt/network/session.h"
#include "kvt/protocol/control_frame.h"
#include "kvt/protocol/stream_frame.h"
#include "kvt/stream/default_stream_factory.h"
#include "tests/kvt/fake_platform.h"
#include "transport/memory/mem_buf.h"
#include "transport/memory/mem_slice.h"

namespace {

using namespace quaro;         // NOLINT
using namespace quaro::kvt;    // NOLINT

// A connection that takes every frame and goes away when the session lets go of it.
class SinkConnection : public ConnectionInterface {
 public:
  // Hands back the visitor registered before, or null the first time, while the new one takes its
  // place.
  ConnectionVisitor* RegisterVisitor(ConnectionVisitor* visitor) override { return std::exchange(visitor_, visitor); }
  bool SendStreamData(const StreamFrame&) override { return true; }
  bool SendStreamDataGroup(const std::list<const StreamFrame*>&) override { return true; }
  void SendControlFrame(const ControlFrame&) override {}
  // Closing only forgets the visitor; the object itself lives on until DestroyFromUpper().
  void CloseConnection(ErrorCode, const std::string&) override { visitor_ = nullptr; }
  void CloseStream(uint16_t, ErrorCode, const std::string&) override {}
  PathInterface* CreatePath(const NetworkAddress&, const NetworkAddress&) override { return nullptr; }
  void SetFromConfig(const KvtConfig&) override {}
  void SetContext(uint64_t) override {}
  uint64_t GetContext() const override { return 0; }
  void SetApplicationParams(Bandwidth, Bandwidth) override {}
  void SetPaddingLimits(Bandwidth, Bandwidth) override {}
  void SetCongestionControlType(CongestionControlType) override {}
  void SetLossDetectionType(LossDetectionType) override {}
  void SetMtuDiscoveryTarget(uint32_t) override {}
  NetworkAddress remote() const override { return NetworkAddress(); }
  NetworkAddress local() const override { return NetworkAddress(); }
  time::Time::Delta LinkRtt() const override { return time::Time::Delta::FromMilliseconds(50); }
  Bandwidth PacingRate() const override { return Bandwidth(); }
  Bandwidth BandwidthEstimate() const override { return Bandwidth(); }
  // Returned by reference, so the statistics have to be a member that lives as long as the
  // connection.
  const ConnectionStats& GetStats() const override { return stats_; }
  Perspective perspective() const override { return Perspective::kServer; }
  std::string Descriptor() const override { return "[fuzz] "; }
  const std::string& TraceId() const override { return trace_id_; }
  bool IsHandshakeComplete() const override { return true; }
  bool IsMultipathEnabled() const override { return false; }
  // Deletes the object itself, so it must come from plain new and nothing may touch it after this
  // call.
  void DestroyFromUpper() override { delete this; }

 private:
  ConnectionVisitor* visitor_ = nullptr;
  ConnectionStats stats_;
  std::string trace_id_ = "fuzz";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A record takes at least three bytes, so this cap also bounds one run to 5461 records.
  if (size > 16384) return 0;
  // The loop, platform and factory are declared before the session because locals are destroyed in
  // reverse order: the session goes first, while what it was given pointers to still exists.
  test::VirtualEventLoop loop;
  test::FakePlatform platform(&loop, 7);
  DefaultStreamFactory factory;
  SessionPtr session(SessionInterface::Create(Session::ConnectionPtr(new SinkConnection()), &factory, nullptr,
                                              &platform, nullptr, nullptr));
  // A borrowed pointer to the concrete class, used to hand frames straight to the session as its
  // connection would; it is valid only while the session lives.
  auto* visitor = static_cast<Session*>(session.get());
  size_t offset = 0;
  while (offset + 3 <= size) {
    const uint8_t kind = data[offset];
    // The length is big-endian and cut to what is left: bytes 01 02 ask for 258, but with ten
    // bytes after the header the record gets ten. The loop condition guarantees three header
    // bytes, so the subtraction cannot wrap.
    const size_t length = std::min<size_t>((size_t{data[offset + 1]} << 8) | data[offset + 2], size - offset - 3);
    offset += 3;
    // Time passes before the frame is delivered, so kind 3 means one second and then a control
    // frame.
    if (kind & 2) loop.AdvanceBy(time::Time::Delta::FromSeconds(1));
    // A record without bytes delivers no frame, yet with bit 1 set it still moves the clock.
    if (length > 0) {
      const memory::MemSlice slice(memory::MemBuf::Create(data + offset, static_cast<uint32_t>(length)),
                                   static_cast<uint32_t>(length));
      if (kind & 1) {
        ControlFrame frame;
        // Only bytes that parse as a frame reach the session; others are dropped and the next
        // record follows.
        if (frame.SerializeFrom(slice)) visitor->OnControlFrameReceived(frame);
      } else {
        StreamFrame frame;
        if (frame.SerializeFrom(slice)) visitor->OnStreamFrameReceived(frame);
      }
    }
    offset += length;
  }
  // Runs the clock on while the session still exists, so that timers due within ten seconds fire
  // before teardown.
  loop.AdvanceBy(time::Time::Delta::FromSeconds(10));
  return 0;
}
