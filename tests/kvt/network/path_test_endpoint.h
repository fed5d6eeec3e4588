// One end of a path pair for path tests: it owns a path on an in-memory link and plays the
// connection: numbered messages go out as stream frames whenever the path can write, lost frames
// are sent again, acknowledged ones are forgotten, and received messages are counted.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kvt/network/path.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/network/in_memory_link.h"
#include "transport/memory/mem_buf.h"

namespace quaro::kvt::test {

// A message moves from fresh_ to outstanding_ when it is first tried and leaves on
// acknowledgement. A lost one stays in outstanding_ and also has its number in retransmissions_,
// so each number queued there has its message at hand.
class PathTestEndpoint : public Path::EventVisitor {
 public:
  using Delta = time::Time::Delta;

  // Makes the path of |side| of |link| from |info| and |config| (may be null).
  PathTestEndpoint(FakePlatform* platform, const Clock* clock, InMemoryLink* link, int side,
                   const Path::InitialInfo& info, const KvtConfig* config = nullptr)
      : clock_(clock) {
    link->set_receiver(side, [this](const NetworkAddress& local, const NetworkAddress& remote,
                                    const memory::MemSlice& datagram) {
      // The receiver is registered before path_ is assigned, so a datagram delivered while there
      // is no path is dropped here.
      if (path_ != nullptr) path_->OnPacketReceivedFastPath(local, remote, datagram);
    });
    path_.reset(Path::Create(Unowned(platform), info, link->MakeWriter(side), nullptr, this,
                             std::make_unique<PathHandler>(), nullptr, config));
  }
  // Members die in reverse order of declaration, so without this reset events_ and the message
  // containers would be gone before the path. A visitor call during the teardown still finds them
  // alive, and Pump returns because path_ is already null.
  ~PathTestEndpoint() override { path_.reset(); }

  Path* path() const { return path_.get(); }
  // Queues |count| messages of |size| bytes (at least 4) on |stream_id| and sends what it can.
  void QueueMessages(uint16_t stream_id, uint32_t count, uint32_t size) {
    // Numbers run on across streams and calls, so they alone identify a message: two calls of 3
    // messages give 0 to 2 and then 3 to 5.
    for (uint32_t i = 0; i < count; ++i) fresh_.push_back({stream_id, next_sequence_++, size});
    Pump();
  }
  // Sends queued messages, retransmissions first, while the path can write.
  void Pump() {
    // If the path calls OnCanWrite from inside a send, pumping_ turns that inner call into a no-op
    // and the outer loop carries on.
    if (writing_disabled_ || path_ == nullptr || pumping_) return;
    pumping_ = true;
    const time::Time now = clock_->Now();
    while (path_->CanWrite(now, kHasRetransmittableData)) {
      Message message;
      if (!retransmissions_.empty()) {
        // The set is ordered, so the lowest number, the oldest message, is sent again first.
        const uint32_t sequence = *retransmissions_.begin();
        retransmissions_.erase(retransmissions_.begin());
        const auto it = outstanding_.find(sequence);
        if (it == outstanding_.end()) continue;
        message = it->second;
        // Counted before the send, so this is a count of attempts. A fresh message that the path
        // refused once also adds to it on its next try.
        ++retransmitted_;
      } else if (!fresh_.empty()) {
        message = fresh_.front();
        fresh_.pop_front();
      } else {
        break;
      }
      // A refused message is filed as if it had been sent and lost. The next Pump then tries it
      // ahead of the fresh ones, and it is not dropped.
      if (!path_->SendStreamData(now, MakeFrame(message), Path::SendMode::kDirect)) {
        retransmissions_.insert(message.sequence);
        outstanding_[message.sequence] = message;
        break;
      }
      outstanding_[message.sequence] = message;
    }
    pumping_ = false;
  }

  // A lost message remains in outstanding_ until it is acknowledged, so this cannot turn true
  // between a loss and the resend.
  bool AllSentAndAcked() const { return fresh_.empty() && outstanding_.empty() && retransmissions_.empty(); }
  size_t received_count() const { return received_.size(); }
  uint64_t duplicates() const { return duplicates_; }
  uint64_t retransmitted() const { return retransmitted_; }
  // Counts payload bytes of duplicates too, unlike received_count(), which counts distinct
  // numbers.
  uint64_t received_bytes() const { return received_bytes_; }
  const std::vector<std::string>& events() const { return events_; }
  void set_queueing_bytes(uint32_t bytes) { queueing_bytes_ = bytes; }

  // Path::EventVisitor.
  void OnCloseFrameAcked(time::Time, const CloseFrame&) override { events_.push_back("close acked"); }
  void OnCloseFrameLost(time::Time, const CloseFrame&) override { events_.push_back("close lost"); }
  void OnCloseFrameReceived(time::Time, const std::vector<CloseFrame>& frames) override {
    // One event for each frame, so a call with two close frames adds two entries and an empty list
    // adds none.
    for (size_t i = 0; i < frames.size(); ++i) events_.push_back("close received");
  }
  void OnPathEventFrameAcked(time::Time, const PathEventFrame&) override { events_.push_back("path event acked"); }
  void OnPathEventFrameReceived(time::Time, const PathEventFrame&) override { events_.push_back("path event received"); }
  void OnPathEventFrameLost(time::Time, const PathEventFrame&) override { events_.push_back("path event lost"); }
  void OnControlFrameAcked(const ControlFrame&) override {}
  void OnControlFrameLost(const ControlFrame&) override {}
  void OnControlFrameReceived(Path*, const ControlFrame&) override {}
  void OnStreamFrameAckedInBulk(Path*, uint16_t, const Path::StreamFrameList& frames, Delta, time::Time) override {
    // An acknowledgement of either copy settles the message. Erasing the number from
    // retransmissions_ as well cancels a resend still waiting after a late acknowledgement of the
    // first copy.
    for (const StreamFrame* frame : frames) {
      const uint32_t sequence = SequenceOf(*frame);
      outstanding_.erase(sequence);
      retransmissions_.erase(sequence);
    }
  }
  void OnStreamFrameLostInBulk(Path*, uint16_t, const Path::StreamFrameList& frames) override {
    for (const StreamFrame* frame : frames) {
      const uint32_t sequence = SequenceOf(*frame);
      // When one copy was acknowledged and another is then reported lost, the number is no longer
      // outstanding and must not be sent again. Repeated losses of a waiting number collapse in
      // the set.
      if (outstanding_.count(sequence) != 0) retransmissions_.insert(sequence);
    }
  }
  void OnStreamFrameReceived(Path*, const StreamFrame& frame) override {
    received_bytes_ += frame.payload_size();
    if (!received_.insert(SequenceOf(frame)).second) ++duplicates_;
  }
  void OnMaxStreamFrameLengthChanged(Path*, uint32_t length) override { max_stream_frame_length_ = length; }
  void OnWriteBlocked(Path*) override {}
  void OnCanWrite(Path*, time::Time, uint32_t* queueing_bytes) override {
    // Messages go out before the queue size is reported. The reported value is whatever the test
    // set, not the size of fresh_.
    Pump();
    if (queueing_bytes != nullptr) *queueing_bytes = queueing_bytes_;
  }
  void OnNetworkEvent(Path*, NetworkEvent) override {}
  void OnRemoteAddressChanged(Path*, const NetworkAddress&, const NetworkAddress&) override {
    events_.push_back("remote changed");
  }
  void OnHeadInflightStuck(Path*, time::Time, bool stuck) override {
    events_.push_back(stuck ? "stuck" : "unstuck");
  }
  void OnTailLossProbeTimeout(Path*, time::Time, uint64_t count) override {
    events_.push_back("tail loss probe " + std::to_string(count));
  }
  void OnTailLossProbeFinished(Path*, time::Time, RetransmissionTimeoutMode) override {}
  void OnPathClosed(Path*) override { events_.push_back("closed"); }
  void OnPathClosing(Path*, Source, ErrorCode code, const std::string& detail) override {
    events_.push_back("closing " + std::to_string(static_cast<int>(code)) + " " + detail);
  }
  uint32_t QueueingBytes(time::Time) override { return queueing_bytes_; }
  void OnPaddingPacket(Path*, StreamFrame*, uint32_t) override {}
  // Pump reads this flag on entry, so later calls send nothing until EnableFrameWriting, which
  // pumps at once for messages queued meanwhile.
  void DisableFrameWriting() override { writing_disabled_ = true; }
  void EnableFrameWriting() override {
    writing_disabled_ = false;
    Pump();
  }

  uint32_t max_stream_frame_length() const { return max_stream_frame_length_; }

 private:
  struct Message {
    uint16_t stream_id = 0;
    uint32_t sequence = 0;
    uint32_t size = 0;
  };

  // The first four bytes hold the number in host byte order, which is enough as both ends run in
  // one process, and the rest is filler: 1000 bytes are 4 of number and 996 of 0x5A. The slice
  // takes over the released buffer.
  static StreamFrame MakeFrame(const Message& message) {
    StreamFrame frame(message.stream_id);
    memory::MemBufPtr block(memory::MemBuf::Create(message.size));
    std::memset(block->Data(), 0x5A, message.size);
    std::memcpy(block->Data(), &message.sequence, sizeof(message.sequence));
    frame.set_payload(memory::MemSlice(block.release(), message.size));
    return frame;
  }
  // Reads the number from the first slice alone, so the payload must not be empty and its first
  // four bytes must lie together. A shorter slice leaves the remaining bytes of the result zero.
  static uint32_t SequenceOf(const StreamFrame& frame) {
    uint32_t sequence = 0;
    const memory::MemSlice& first = frame.payload()[0];
    std::memcpy(&sequence, first.Data(), std::min<size_t>(sizeof(sequence), first.Length()));
    return sequence;
  }

  const Clock* clock_;
  std::unique_ptr<Path, Path::Deleter> path_;
  std::deque<Message> fresh_;
  std::map<uint32_t, Message> outstanding_;
  std::set<uint32_t> retransmissions_;
  std::set<uint32_t> received_;
  uint32_t next_sequence_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t retransmitted_ = 0;
  uint64_t received_bytes_ = 0;
  uint32_t queueing_bytes_ = 0;
  uint32_t max_stream_frame_length_ = 0;
  bool writing_disabled_ = false;
  bool pumping_ = false;
  std::vector<std::string> events_;
};

}  // namespace quaro::kvt::test
