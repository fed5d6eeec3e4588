// A session stand-in for stream unit tests: records every frame, control frame and notice a
// stream sends, answers WriteData with a settable result, and lends timers from a virtual loop.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvt/stream/stream_base_visitor.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {

// Records are public vectors that grow until a test clears them. Except in Destroyed, stream ids
// are dropped, so entries of several streams mix in one list.
class FakeStreamBaseVisitor : public StreamBaseVisitor {
 public:
  struct Destroyed {
    uint16_t stream_id;
    Source source;
    ErrorCode code;
    std::string detail;
  };

  explicit FakeStreamBaseVisitor(VirtualEventLoop* loop) : loop_(loop) {}

  // Frames are recorded only when the settable result is kOk; a refused write leaves no trace. The
  // frame is copied, so the record does not depend on the caller's frame object.
  WriteResult WriteData(const StreamFrame& frame) override {
    if (write_result != WriteResult::kOk) return write_result;
    written.push_back(frame);
    return WriteResult::kOk;
  }
  // A group is accepted or refused as a whole. Its frames go into both lists: written keeps the
  // flat order across single and grouped writes, groups keeps which frames were sent together.
  WriteResult WriteDataGroup(const std::vector<const StreamFrame*>& frames) override {
    if (write_result != WriteResult::kOk) return write_result;
    std::vector<StreamFrame> group;
    for (const StreamFrame* frame : frames) {
      written.push_back(*frame);
      group.push_back(*frame);
    }
    groups.push_back(std::move(group));
    return WriteResult::kOk;
  }
  void SendBlocked(uint16_t, uint64_t offset) override { blocked.push_back(offset); }
  void SendWindowUpdate(uint16_t, uint64_t offset) override { window_updates.push_back(offset); }
  void SendFinish(uint16_t, uint64_t offset) override { finishes.push_back(offset); }
  void SendOption(uint16_t, const Options& options) override { options_sent.push_back(options); }
  // Timers are counted, while alarms are handed out uncounted. Both come from the virtual loop and
  // fire only as a test advances it.
  std::unique_ptr<base::Timer> CreateTimer() override {
    ++timers_created;
    return loop_->CreateTimer();
  }
  std::unique_ptr<base::Alarm> CreateAlarm() override { return loop_->CreateAlarm(); }
  // Only notes the end of the stream; destroying the object stays with whoever created it.
  void OnStreamDestroyed(uint16_t stream_id, Source source, ErrorCode code, const std::string& detail) override {
    destroyed.push_back(Destroyed{stream_id, source, code, detail});
  }
  void OnUnrecoverableError(ErrorCode, const std::string&) override { ++unrecoverable_errors; }
  // Sums signed changes, so the field holds the current total rather than a history.
  void OnQueueingBytesUpdated(int64_t delta) override { queueing_bytes += delta; }
  void OnHandshakeFinish(uint16_t, time::Time::Delta ack_delay, time::Time::Delta queueing_delay) override {
    handshakes.emplace_back(ack_delay, queueing_delay);
  }
  void UpdateStreamPriority(uint16_t, Priority priority) override { priorities.push_back(priority); }
  void MarkStreamReady(uint16_t, uint32_t bytes) override { ready_marks.push_back(bytes); }
  uint32_t MaxFrameSize() const override { return max_frame_size; }
  time::Time::Delta LinkRtt() const override { return rtt; }
  // Returns a reference to the public field, so a change made by a test is visible through a
  // reference obtained earlier.
  const ConnectionStats& GetStats() const override { return stats; }
  uint64_t TraceId() const override { return 77; }

  // Settings.
  WriteResult write_result = WriteResult::kOk;
  // Settings are read on each call, so a test may change them midway; a value the stream has
  // already read is not updated.
  uint32_t max_frame_size = 1200;
  time::Time::Delta rtt = time::Time::Delta::FromMilliseconds(100);
  ConnectionStats stats;

  // Records.
  std::vector<StreamFrame> written;
  std::vector<std::vector<StreamFrame>> groups;
  std::vector<uint64_t> blocked;
  std::vector<uint64_t> window_updates;
  std::vector<uint64_t> finishes;
  std::vector<Options> options_sent;
  std::vector<Destroyed> destroyed;
  std::vector<std::pair<time::Time::Delta, time::Time::Delta>> handshakes;
  std::vector<Priority> priorities;
  std::vector<uint32_t> ready_marks;
  int64_t queueing_bytes = 0;
  int unrecoverable_errors = 0;
  int timers_created = 0;

 private:
  // Not owned; the loop must outlive this visitor's use.
  VirtualEventLoop* loop_;
};

}  // namespace quaro::kvt::test
