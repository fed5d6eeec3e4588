/*
 * Follows a path from creation to closing: its initial RTT, path events exchanged with the peer,
 * local, remote and timeout closes, datagrams that arrive before the handshake, and a change of
 * the peer's address. The fixture's info_ is read when MakePath runs, so a test edits it first and
 * calls MakePath again for a fresh path. Time moves only through loop_, which makes timers and
 * deferred replays exact. Results show up as visitor events, as packets returned by Sent, or as
 * private state read through PathPeer.
 */
#include <gtest/gtest.h>

#include "kvt/base/options.h"
#include "tests/kvt/network/path_test_fixture.h"

namespace quaro::kvt::test {
namespace {

TEST_F(PathTest, InitialRttFallsBackToOneMillisecondWithoutHandshakeOrEstimate) {
  // A zero initial RTT and a negative estimate both count as not given, which leaves the 1 ms
  // fallback.
  info_.initial_rtt = Delta::Zero();
  info_.estimated_rtt = Delta::FromMicroseconds(-1);
  MakePath();
  EXPECT_EQ(PathPeer::rtt_stats(path_.get()).initial_rtt(), Ms(1));
  // The initial RTT is still zero, so the estimate is now the one used.
  info_.estimated_rtt = Ms(80);
  MakePath();
  EXPECT_EQ(PathPeer::rtt_stats(path_.get()).initial_rtt(), Ms(80));
}

TEST_F(PathTest, PreferenceRatioIsClampedStoredForSelfAndSentAsOptionForPeer) {
  MakePath();
  // 0.001 lies below the floor and is stored as 0.01.
  path_->SetPreferenceRatioWithSpecifiedEndPoint(0.001, Source::kSelf);
  EXPECT_DOUBLE_EQ(path_->preference_ratio(), 0.01);
  // A ratio meant for the peer must leave this side's own at 0.01; it is sent to the peer instead.
  path_->SetPreferenceRatioWithSpecifiedEndPoint(5, Source::kPeer);
  EXPECT_DOUBLE_EQ(path_->preference_ratio(), 0.01);
  const auto sent = Sent();
  ASSERT_FALSE(sent.empty());
  ASSERT_EQ(sent.back()->path_event_frames().size(), 1u);
  const PathEventFrame& option = sent.back()->path_event_frames()[0];
  EXPECT_EQ(option.type(), PathEventFrame::kOption);
  Options options;
  // Despite its name, SerializeFrom fills the options from the bytes of the frame.
  options.SerializeFrom(option.detail().data(), option.detail().size());
  // The ratio travels as a percentage: 5 is cut to 1.0 and sent as 100.
  EXPECT_EQ(options.GetOption(0), 100u);
}

TEST_F(PathTest, PeerOptionEventSetsThisSidesPreferenceRatio) {
  MakePath();
  Options options;
  options.SetOption(0, 40);
  // The event names path 2, the id of this path, so the path handles it itself; 40 percent becomes
  // 0.4.
  ReceivePathEvent(kPeerInitial + 1, PathEventFrame::Option(2, options));
  EXPECT_DOUBLE_EQ(path_->preference_ratio(), 0.4);
}

TEST_F(PathTest, ValidateCarryingThePeersFirstNumberIsAnsweredEvenWithOtherHighBits) {
  MakePath();
  // The syn differs from the peer's first number only above its 24 bits.
  const PacketNumber syn = PacketNumber::FromWord(P(kPeerInitial).word() | (1u << 28));
  path_->OnPathEventFrameReceived(Now(), PathEventFrame::ValidateRequest(2, syn));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent.back()->path_event_frames().size(), 1u);
  const PathEventFrame& answer = sent.back()->path_event_frames()[0];
  EXPECT_EQ(answer.type(), PathEventFrame::kValidate);
  // The answer names the peer's number as the path knows it, without the extra bit 28 from the
  // request.
  EXPECT_EQ(answer.ack(), P(kPeerInitial));
  // The answer also carries the address of the path's remote end in packed form.
  EXPECT_EQ(answer.detail(), InMemoryLink::Address(1).ToPackedString());
  // A validate naming another first number is ignored.
  path_->OnPathEventFrameReceived(Now(), PathEventFrame::ValidateRequest(2, P(kPeerInitial + 50)));
  // Sent returns what has been sent since the path was made, so a count still at one means there
  // was no second answer.
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(PathTest, ClosePathSendsAnAbandonWaitsFiveSecondsAndReportsClosedOnce) {
  MakePath();
  path_->ClosePath(ErrorCode::kReset, "bye");
  EXPECT_EQ(path_->state(), Path::kClosing);
  EXPECT_TRUE(visitor_.Saw("closing self 2 bye"));
  const auto sent = Sent();
  ASSERT_FALSE(sent.empty());
  ASSERT_EQ(sent.back()->path_event_frames().size(), 1u);
  EXPECT_EQ(sent.back()->path_event_frames()[0].type(), PathEventFrame::kAbandon);
  // Closing a path that is already closing changes nothing and must not be reported again.
  path_->ClosePath(ErrorCode::kReset, "again");
  EXPECT_EQ(visitor_.Count("closing"), 1);
  // The two steps straddle the five second wait: at 4.9 s the path is still closing, at 5.1 s it
  // has closed.
  loop_.AdvanceBy(Ms(4900));
  EXPECT_FALSE(visitor_.Saw("closed"));
  loop_.AdvanceBy(Ms(200));
  EXPECT_EQ(path_->state(), Path::kClosed);
  EXPECT_EQ(visitor_.Count("closed"), 1);
}

TEST_F(PathTest, PeerAbandonClosesAnOpenPathOnlyAndItsAcknowledgedAbandonMarksClosed) {
  MakePath();
  ReceivePathEvent(kPeerInitial + 1, PathEventFrame::Abandon(2, ErrorCode::kTimedOut, "gone"));
  EXPECT_TRUE(visitor_.Saw("closing peer 1 gone"));
  // The path is already closing, so a further abandon from the peer is ignored even though it
  // comes in a new packet.
  ReceivePathEvent(kPeerInitial + 2, PathEventFrame::Abandon(2, ErrorCode::kTimedOut, "again"));
  EXPECT_EQ(visitor_.Count("closing"), 1);
  // The acknowledgement of an abandon for this path ends the wait at once. The state becomes
  // closed, but the visitor gets no closed event on this route.
  path_->OnPathEventFrameAcked(Now(), PathEventFrame::Abandon(2, ErrorCode::kReset, "x"));
  EXPECT_EQ(path_->state(), Path::kClosed);
  EXPECT_FALSE(visitor_.Saw("closed"));
}

TEST_F(PathTest, EventsOfOtherPathsGoToTheConnection) {
  MakePath();
  // Path 5 is not this path, so the abandon must be passed on and leave this path open.
  ReceivePathEvent(kPeerInitial + 1, PathEventFrame::Abandon(5, ErrorCode::kReset, "other"));
  EXPECT_EQ(path_->state(), Path::kOpen);
  EXPECT_TRUE(visitor_.Saw("path event received Abandon"));
}

TEST_F(PathTest, AcknowledgedAbandonOfAnotherPathGoesToTheConnection) {
  MakePath();
  path_->SendPathEventFrame(Now(), PathEventFrame::Abandon(5, ErrorCode::kReset, "other"));
  // The number is read from the packet really sent, so the acknowledgement matches whatever number
  // the path gave it.
  const uint32_t sent_number = Sent().back()->pkt_no().value();
  DataPacket ack_packet;
  ack_packet.AddFrame(AckFrame(nullptr, Now(), Now(), [&] {
    PacketNumberQueue queue;
    queue.Add(P(sent_number));
    return queue;
  }(), AckFrame::ReceivedPacketTimes(Delta::FromMicroseconds(-1)), PacketNumber(), PacketNumber()));
  loop_.AdvanceBy(Ms(30));
  Receive(Datagram(&ack_packet, kPeerInitial + 1));
  EXPECT_TRUE(visitor_.Saw("path event acked Abandon"));
  EXPECT_EQ(path_->state(), Path::kOpen);
}

TEST_F(PathTest, DestroyingThePathFromItsOwnCallbackWaitsUntilTheCallbackReturns) {
  MakePath();
  // The path ends through Destroy, so the fixture must give up ownership first or it would be
  // deleted twice.
  Path* raw = path_.release();
  bool destroyed_inside = false;
  visitor_.on_closing = [&](Path* path) {
    // Clearing the visitor before Destroy keeps the dying path from calling back into the test.
    path->set_visitor(nullptr);
    path->Destroy();
    destroyed_inside = true;
  };
  // Destroy runs while ClosePath is still on the stack, so the object has to outlive this call.
  raw->ClosePath(ErrorCode::kReset, "bye");
  EXPECT_TRUE(destroyed_inside);
  // ASan reports a use after free if the path went away before ClosePath returned.
}

TEST_F(PathTest, RemoteTimeoutClosesAtOnceWithoutTimeWait) {
  MakePath();
  // Nothing arrives for 8 s. By then the path must have both timed out and closed.
  loop_.AdvanceBy(Delta::FromSeconds(8));
  EXPECT_TRUE(visitor_.Saw("closing peer 1 remote timeout"));
  EXPECT_TRUE(visitor_.Saw("closed"));
  EXPECT_EQ(path_->state(), Path::kClosed);
}

TEST_F(PathTest, DatagramsBeforeThePeersFirstNumberAreCachedAndReplayedAfterTheHandshake) {
  // An uninitialized peer number means the handshake has not supplied one yet, so incoming packets
  // cannot be placed in order.
  info_.peer_initial_packet_number = PacketNumber();
  info_.initial_rtt = Delta::FromMicroseconds(-1);
  MakePath();
  EXPECT_FALSE(ReceiveStream(kPeerInitial + 1));
  EXPECT_FALSE(ReceiveStream(kPeerInitial + 2));
  EXPECT_EQ(PathPeer::cached_datagrams(path_.get()), 2u);
  EXPECT_FALSE(visitor_.Saw("received stream"));
  Path::InitialInfo handshake = info_;
  handshake.peer_initial_packet_number = P(kPeerInitial);
  handshake.initial_rtt = Ms(60);
  // The peer's number has to be set before the replay; otherwise the datagrams would go straight
  // back into the cache.
  path_->OnOneRttHandshakeFinished(handshake, link_.MakeWriter(0), nullptr);
  EXPECT_EQ(PathPeer::rtt_stats(path_.get()).initial_rtt(), Ms(60));
  path_->ProcessCachedPacketsBeforeHandshakeCompleted();
  // The replay is finished by the event loop, not inside the call above, so the loop has to run
  // before the results are checked.
  loop_.AdvanceBy(Ms(1));
  EXPECT_EQ(visitor_.Count("received stream"), 2);
  EXPECT_EQ(PathPeer::cached_datagrams(path_.get()), 0u);
}

TEST_F(PathTest, AReplayBeforeThePeersFirstNumberKeepsTheDatagramsForTheNextReplay) {
  info_.peer_initial_packet_number = PacketNumber();
  MakePath();
  EXPECT_FALSE(ReceiveStream(kPeerInitial + 1));
  EXPECT_FALSE(ReceiveStream(kPeerInitial + 2));
  // Still no start: each replayed datagram is cached again, once, and the replay ends.
  path_->ProcessCachedPacketsBeforeHandshakeCompleted();
  loop_.AdvanceBy(Ms(1));
  // Exactly two rules out both a datagram lost by the replay and one cached twice.
  EXPECT_EQ(PathPeer::cached_datagrams(path_.get()), 2u);
  EXPECT_FALSE(visitor_.Saw("received stream"));
  Path::InitialInfo handshake = info_;
  handshake.peer_initial_packet_number = P(kPeerInitial);
  path_->OnOneRttHandshakeFinished(handshake, link_.MakeWriter(0), nullptr);
  path_->ProcessCachedPacketsBeforeHandshakeCompleted();
  loop_.AdvanceBy(Ms(1));
  EXPECT_EQ(visitor_.Count("received stream"), 2);
  EXPECT_EQ(PathPeer::cached_datagrams(path_.get()), 0u);
}

TEST_F(PathTest, AtMostOneHundredDatagramsAreCached) {
  info_.peer_initial_packet_number = PacketNumber();
  MakePath();
  // 120 datagrams meet a cache for 100, so the last 20 are turned away.
  for (uint32_t n = 0; n < 120; ++n) ReceiveStream(kPeerInitial + 1 + n);
  EXPECT_EQ(PathPeer::cached_datagrams(path_.get()), 100u);
  // Those the full cache turned away are counted as received and as dropped.
  EXPECT_EQ(path_->GetStats().packets_received, 20u);
  // The 100 cached ones are in neither counter yet, which is why both stand at 20.
  EXPECT_EQ(path_->GetStats().packets_dropped, 20u);
}

TEST_F(PathTest, DatagramFromANewAddressMigratesAPathWithAConnectionId) {
  struct Case {
    const char* name;
    bool closed;  // the path has closed (its abandon was acknowledged) before the datagram
  };
  for (const Case c : {Case{"open", false}, Case{"closed", true}}) {
    SCOPED_TRACE(c.name);
    // The path is given a connection id here, the condition under which a datagram from a new
    // address moves it.
    info_.connection_id = 99;
    MakePath();
    // The visitor is shared by both rounds, so a migration seen in the first must not satisfy the
    // second.
    visitor_.events.clear();
    if (c.closed) {
      path_->ClosePath(ErrorCode::kReset, "bye");
      // Acknowledging the abandon closes the path at once and saves waiting out the five seconds.
      path_->OnPathEventFrameAcked(Now(), PathEventFrame::Abandon(2, ErrorCode::kReset, "bye"));
      ASSERT_EQ(path_->state(), Path::kClosed);
    }
    DataPacket packet;
    packet.AddFrame(Frame(4, 10));
    const NetworkAddress moved(static_cast<uint64_t>(77));
    // The path is called directly because the sender's address has to differ from the usual
    // remote.
    path_->OnPacketReceivedFastPath(InMemoryLink::Address(0), moved, Datagram(&packet, kPeerInitial + 1));
    EXPECT_TRUE(visitor_.Saw("remote changed"));
    EXPECT_EQ(path_->remote(), moved);
  }
}

TEST_F(PathTest, AMigrationToAnotherNetworkStartsTheProbeTimeoutsOverAndKeepsTheMode) {
  info_.connection_id = 99;
  MakePath();
  // One unacknowledged frame is enough to keep the probe timer firing.
  ASSERT_TRUE(path_->SendStreamData(Now(), Frame(4, 100), Path::SendMode::kDirect));
  loop_.AdvanceBy(Ms(1500));  // nothing comes back: probe timeouts pile up
  ASSERT_GT(path_->consecutive_pto_count(), 0u);
  const RetransmissionTimeoutMode mode = path_->retransmission_mode();
  DataPacket packet;
  packet.AddFrame(Frame(4, 10));
  path_->OnPacketReceivedFastPath(InMemoryLink::Address(0), NetworkAddress(static_cast<uint64_t>(77)),
                                  Datagram(&packet, kPeerInitial + 1));
  ASSERT_TRUE(visitor_.Saw("remote changed"));
  // Timeouts counted on the old network say nothing about the new one, so the count starts at zero
  // while the mode stays as it was.
  EXPECT_EQ(path_->consecutive_pto_count(), 0u);
  EXPECT_EQ(path_->retransmission_mode(), mode);
}

TEST_F(PathTest, DescriptorNamesConnectionPathAndAddresses) {
  info_.connection_id = 12;
  MakePath();
  EXPECT_EQ(path_->Descriptor(), "[12|2|" + InMemoryLink::Address(0).ToDebugString() + "->" +
                                     InMemoryLink::Address(1).ToDebugString() + "] ");
  // With neither a connection id nor a path id, the descriptor falls back to the remote address
  // alone.
  info_.connection_id.reset();
  info_.path_id.reset();
  MakePath();
  EXPECT_EQ(path_->Descriptor(), "[remote:" + InMemoryLink::Address(1).ToDebugString() + "] ");
  EXPECT_EQ(path_->path_handler()->remote(), InMemoryLink::Address(1));
}

}  // namespace
}  // namespace quaro::kvt::test
