// The books of the TCP cloud-proxy client: how channels share or get links, what closing a channel
// leaves to release, and what a disconnect leaves behind.
#include "transport/proxy/link_helper.h"

#include <gtest/gtest.h>

#include "tests/transport/proxy/proxy_test_support.h"

namespace quaro::transport::test {
namespace {

// The tests use observers only as identities, comparing their addresses, so every callback can be
// empty.
class NullProxyObserver : public IProxyObserver {
 public:
  void OnChannelCreated(uint16_t) override {}
  void OnChannelClosed() override {}
  void OnProxyConnected() override {}
  void OnProxyDisconnected() override {}
  void OnProxyData(const char*, size_t) override {}
  void OnProxyDestroyed() override {}
};

class LinkHelperTest : public ::testing::Test {
 protected:
  // Opens a UDP channel of |observer| to |remote| the way the client does.
  LinkHelper::LinkInfo* OpenUdp(IProxyObserver* observer, const commons::ip::sockaddr_t& remote) {
    // The handle is expired when no open UDP link could take the route. A live one means the
    // observer joined an existing link, and OpenUdp then returns null, so in these tests null
    // stands for "shared" and non-null for "new link".
    auto [weak, has_id] = books_.AddObserverToUdpLinks(observer, remote);
    if (!weak.expired()) return nullptr;
    return books_.AllocateNewChannel(kUdpChannel, observer, remote);
  }

  LinkHelper books_;
  NullProxyObserver a_, b_, c_;
};

// One link holds at most one route to a peer, because a datagram's source address is what selects
// the observer. The third and fourth channels both want peer A, which every earlier link already
// has, so each gets a link of its own.
TEST_F(LinkHelperTest, UdpChannelsToDifferentPeersShareALinkAndToTheSamePeerDoNot) {
  ASSERT_NE(OpenUdp(&a_, kPeerA), nullptr);
  EXPECT_EQ(OpenUdp(&b_, kPeerB), nullptr) << "joined the first link";
  EXPECT_NE(OpenUdp(&c_, kPeerA), nullptr) << "the first link has a route to that peer";
  EXPECT_NE(OpenUdp(&a_, kPeerA), nullptr) << "even for the same observer";
  EXPECT_EQ(books_.GetLinkListByType(kUdpChannel)->size(), 3u);
  // Counted by route, not by distinct observer: a_ holds two of the four.
  EXPECT_EQ(books_.GetAllObservers().size(), 4u);
  EXPECT_EQ(books_.GetLinkListByType(static_cast<ChannelType>(7)), nullptr);
}

TEST_F(LinkHelperTest, UdpLinkReachesObserversOnlyByAddress) {
  LinkHelper::LinkInfo* link = OpenUdp(&a_, kPeerA);
  OpenUdp(&b_, kPeerB);
  EXPECT_EQ(link->GetObserver(kPeerB), &b_);
  // With several routes there is no single answer, so a UDP link asked without an address gives
  // null. A TCP link has one observer and returns it.
  EXPECT_EQ(link->GetObserver(), nullptr);
  LinkHelper::LinkInfo* tcp = books_.AllocateNewChannel(kTcpChannel, &c_, kPeerA);
  EXPECT_EQ(tcp->GetObserver(), &c_);
  EXPECT_EQ(link->GetAddressList().size(), 2u);
}

TEST_F(LinkHelperTest, ClosingTheLastRouteOfAnAllocatedLinkReturnsItsId) {
  LinkHelper::LinkInfo* link = OpenUdp(&a_, kPeerA);
  OpenUdp(&b_, kPeerB);
  books_.SetAllocatingLink(1, link);
  // Taking the link out by its request number and storing it under its id are one move: afterwards
  // it is found under 42 and no longer under request 1.
  books_.SetAllocatedLink(42, books_.GetAndEraseAllocatingLink(1));
  // 0 means there is nothing to release at the proxy. The id comes back only when the last route
  // goes, and by then the link is erased, so the link pointer must not be used after the second
  // close.
  EXPECT_EQ(books_.CloseChannelAndGetLink(kUdpChannel, &a_), 0) << "the link still carries b";
  EXPECT_EQ(books_.GetLink(42), link);
  EXPECT_EQ(books_.CloseChannelAndGetLink(kUdpChannel, &b_), 42);
  EXPECT_EQ(books_.GetLink(42), nullptr);
  EXPECT_TRUE(books_.GetLinkListByType(kUdpChannel)->empty());
  EXPECT_EQ(books_.CloseChannelAndGetLink(kUdpChannel, &c_), 0) << "no route anywhere";
}

// The link is erased with its only channel. Had request 7 stayed in the books, a late answer would
// have found a pointer to a link that is gone.
TEST_F(LinkHelperTest, ClosingALinkStillWaitingForItsAnswerForgetsTheRequest) {
  LinkHelper::LinkInfo* link = books_.AllocateNewChannel(kTcpChannel, &a_, kPeerA);
  books_.SetAllocatingLink(7, link);
  EXPECT_EQ(books_.CloseChannelAndGetLink(kTcpChannel, &a_), 0);
  EXPECT_EQ(books_.GetAndEraseAllocatingLink(7), nullptr);
}

// Id 0 cannot be told apart from "nothing to release", so a link that was given it closes without
// a release.
TEST_F(LinkHelperTest, LinkAllocatedAsZeroIsNeverReleased) {
  LinkHelper::LinkInfo* link = books_.AllocateNewChannel(kTcpChannel, &a_, kPeerA);
  books_.SetAllocatingLink(1, link);
  books_.SetAllocatedLink(0, books_.GetAndEraseAllocatingLink(1));
  EXPECT_EQ(books_.CloseChannelAndGetLink(kTcpChannel, &a_), 0);
}

TEST_F(LinkHelperTest, PendingLinkLeavesThePendingListWhenItsChannelCloses) {
  LinkHelper::LinkInfo* link = books_.AllocateNewChannel(kTcpChannel, &a_, kPeerA);
  books_.AddPendingAllocatedLinks(link);
  EXPECT_EQ(books_.CloseChannelAndGetLink(kTcpChannel, &a_), 0);
  EXPECT_TRUE(books_.GetPendingAllocatedLinks().empty());
}

// A link erased with its last route leaves no pointer to it behind, whatever state its entries
// say: a link whose request went out while it was still pending, or whose id came while it was.
TEST_F(LinkHelperTest, AClosedLinkLeavesEveryMapAndTheListWhateverItsState) {
  // Both passes use the same numbers. In the first the request is still open and closing gives 0;
  // in the second id 42 arrived while the link was also pending, and closing gives 42.
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered);
    LinkHelper::LinkInfo* link = books_.AllocateNewChannel(kTcpChannel, &a_, kPeerA);
    books_.AddPendingAllocatedLinks(link);
    books_.SetAllocatingLink(7, link);
    if (answered) books_.SetAllocatedLink(42, books_.GetAndEraseAllocatingLink(7));
    EXPECT_EQ(books_.CloseChannelAndGetLink(kTcpChannel, &a_), answered ? 42 : 0);
    EXPECT_TRUE(books_.GetPendingAllocatedLinks().empty());
    EXPECT_EQ(books_.GetAndEraseAllocatingLink(7), nullptr);
    EXPECT_EQ(books_.GetLink(42), nullptr);
  }
}

// What the proxy assigned is forgotten: ids, pending links and released ids. The links themselves
// stay in the lists, marked closed, so that their observers can still be told and can still close
// their channels.
TEST_F(LinkHelperTest, ClearAllClosesEveryLinkButKeepsTheirObservers) {
  LinkHelper::LinkInfo* udp = OpenUdp(&a_, kPeerA);
  LinkHelper::LinkInfo* tcp = books_.AllocateNewChannel(kTcpChannel, &b_, kPeerB);
  books_.SetAllocatingLink(1, udp);
  books_.SetAllocatedLink(5, books_.GetAndEraseAllocatingLink(1));
  books_.ReleaseLink(9);
  books_.AddPendingAllocatedLinks(tcp);
  books_.ClearAll();
  EXPECT_EQ(books_.GetLink(5), nullptr);
  EXPECT_TRUE(udp->closed);
  EXPECT_TRUE(tcp->closed);
  EXPECT_FALSE(udp->hasLinkId);
  EXPECT_FALSE(books_.Released(9));
  EXPECT_TRUE(books_.GetPendingAllocatedLinks().empty());
  EXPECT_EQ(books_.GetAllObservers().size(), 2u);
  // Closed links take no new route: a new UDP channel gets a new link.
  EXPECT_NE(OpenUdp(&c_, kPeerB), nullptr);
  // The id was dropped with the connection, so closing afterwards returns 0 and not 5.
  EXPECT_EQ(books_.CloseChannelAndGetLink(kUdpChannel, &a_), 0);
  EXPECT_EQ(books_.CloseChannelAndGetLink(kTcpChannel, &b_), 0);
}

TEST_F(LinkHelperTest, CloseLinkOnlyClosesLinksOfTheBooks) {
  // Built outside the books. CloseLink looks the pointer up among its own links and returns false
  // for one it does not hold, as it does for null.
  LinkHelper::LinkInfo foreign(kUdpChannel);
  EXPECT_FALSE(books_.CloseLink(&foreign));
  EXPECT_FALSE(books_.CloseLink(nullptr));
  LinkHelper::LinkInfo* link = OpenUdp(&a_, kPeerA);
  EXPECT_TRUE(books_.CloseLink(link));
  EXPECT_TRUE(link->closed);
  EXPECT_EQ(books_.GetLinkListByType(kUdpChannel)->size(), 1u) << "it stays until its channels close";
}

TEST_F(LinkHelperTest, ReleasedIdsAreRememberedUntilErased) {
  books_.ReleaseLink(3);
  EXPECT_TRUE(books_.Released(3));
  books_.EraseReleasedLink(3);
  EXPECT_FALSE(books_.Released(3));
}

}  // namespace
}  // namespace quaro::transport::test
