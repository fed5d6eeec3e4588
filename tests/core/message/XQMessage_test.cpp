/*
 * Drives messages through their public calls and checks id generation, the send and receive
 * factories, bodies, attributes, reactions and pin state. Ids come from one static sequence shared
 * by the whole process, so a test that moves it has to put it back before later tests make
 * messages. Attribute values and reactions are handed out as shared pointers, and several tests
 * pin down what that sharing lets a caller see. The threaded tests race writers against readers or
 * other writers and then check that the results are whole and consistent.
 */
#include "src/message/XQMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "src/message/XQTextMessageBody.h"

namespace tenvik {
namespace test {

// Reads and overwrites the static sequence behind generated ids. It takes no lock, so use it only
// while no other thread is making ids.
class XQMessagePrivatePeer {
 public:
  static int64_t lastSequence() { return XQMessagePrivate::sLastSequence; }
  static void setLastSequence(int64_t value) { XQMessagePrivate::sLastSequence = value; }
};

}  // namespace test

namespace {

using Users = std::vector<std::string>;

// Ids compare as numbers; all have the same number of digits for centuries to come.
bool idLess(const std::string& a, const std::string& b) {
  // Without leading zeros, fewer digits mean a smaller number: "999" comes before "1000", which a
  // plain string comparison would order the other way round.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

TEST(XQMessageTest, IdIsTheMillisecondTimeFollowedByFourDigits) {
  // The clock is read before the message is made, so this value is a lower bound for the time
  // inside the id.
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  XQMessage message(XQMessage::SINGLE);
  const std::string id = message.msgId();
  ASSERT_EQ(id.size(), std::to_string(before).size() + 4);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), ::isdigit));
  EXPECT_GE(std::stoll(id.substr(0, id.size() - 4)), before);
  // The minute of slack covers a slow machine and also ids that run ahead of the clock, which
  // happens when more than a thousand are made in one millisecond.
  EXPECT_LE(std::stoll(id.substr(0, id.size() - 4)), before + 60'000);
}

TEST(XQMessageTest, IdsAreUniqueAndRiseOnEveryThreadAndAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;  // far more than a thousand a millisecond
  // The outer vector gets its full size up front, so it never reallocates while the threads run,
  // and each thread appends only to its own inner vector. That is why no lock is needed here.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes t while earlier threads are still
    // running.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(XQMessagePrivate::generateMessageId());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& own : ids) {
    EXPECT_TRUE(std::is_sorted(own.begin(), own.end(), idLess));
    // is_sorted accepts equal neighbours, so repeats need this second check. In a sorted list
    // equal ids are adjacent, which makes looking at neighbours enough.
    EXPECT_EQ(std::adjacent_find(own.begin(), own.end()), own.end());
    all.insert(own.begin(), own.end());
  }
  // The set drops repeats, so it reaches 8 * 20000 = 160000 only if no two threads were given the
  // same id.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  // An id made after all threads finished is greater than all of them.
  EXPECT_TRUE(idLess(*std::max_element(all.begin(), all.end(), idLess),
                     XQMessagePrivate::generateMessageId()));
}

// The sequence holds milliseconds * 1000 plus a three-digit counter, and an id is that number with
// one more digit behind it. With the counter at 999, the next step carries into the millisecond
// part and leaves 000, so this covers the carry as well as the clock.
TEST(XQMessageTest, IdsKeepRisingWhenTheClockStepsBack) {
  const std::string now = XQMessagePrivate::generateMessageId();
  const int64_t saved = test::XQMessagePrivatePeer::lastSequence();
  // The last id made seems to lie an hour ahead, as after the clock was set back.
  const int64_t ahead = (std::stoll(now.substr(0, now.size() - 4)) + 3'600'000) * 1000 + 999;
  test::XQMessagePrivatePeer::setLastSequence(ahead);
  const std::string next = XQMessagePrivate::generateMessageId();
  // Put back before the check, so that later ids are not an hour ahead. The test that allows an id
  // only a minute of lead would otherwise fail if it ran after this one.
  test::XQMessagePrivatePeer::setLastSequence(saved);
  // The last digit is not part of the sequence, so it is cut off before comparing.
  EXPECT_EQ(next.substr(0, next.size() - 1), std::to_string(ahead + 1));
}

TEST(XQMessageTest, SendFactoryMakesAnOutgoingReadMessageInTheReceiversConversation) {
  auto body = std::make_shared<XQTextMessageBody>("hi");
  auto message = XQMessage::createSendMessage("me", "group1", body, XQMessage::GROUP);
  EXPECT_EQ(message->from(), "me");
  EXPECT_EQ(message->to(), "group1");
  EXPECT_EQ(message->conversationId(), "group1");
  EXPECT_EQ(message->msgDirection(), XQMessage::SEND);
  EXPECT_EQ(message->status(), XQMessage::NEW);
  EXPECT_EQ(message->chatType(), XQMessage::GROUP);
  EXPECT_TRUE(message->isRead());
  EXPECT_FALSE(message->isReadAcked());
  EXPECT_EQ(message->bodies(), XQMessage::BodyList{body});
  EXPECT_EQ(message->priority(), 1);
  EXPECT_TRUE(message->messageOnlineState());
  // Two separate clock readings could differ by a millisecond; equality requires both fields to
  // hold the same reading.
  EXPECT_EQ(message->timestamp(), message->localTime());
  EXPECT_FALSE(message->msgId().empty());
}

TEST(XQMessageTest, ReceiveFactoryKeepsAGivenIdAndFilesUnderTheSender) {
  auto message = XQMessage::createReceiveMessage("alice", "group1", nullptr, XQMessage::GROUP, "42");
  EXPECT_EQ(message->msgId(), "42");
  // The sender decides the conversation even for a GROUP message addressed to "group1".
  EXPECT_EQ(message->conversationId(), "alice");
  EXPECT_EQ(message->msgDirection(), XQMessage::RECEIVE);
  EXPECT_EQ(message->status(), XQMessage::SUCCEEDED);
  EXPECT_FALSE(message->isRead());
  EXPECT_TRUE(message->bodies().empty());
  // An empty id asks the factory to generate one, and a null body leaves the message without
  // bodies.
  auto generated = XQMessage::createReceiveMessage("alice", "me", nullptr, XQMessage::SINGLE, "");
  EXPECT_FALSE(generated->msgId().empty());
}

TEST(XQMessageTest, NullBodyIsIgnoredAndBodiesCanBeReplaced) {
  XQMessage message(XQMessage::SINGLE);
  message.addBody(nullptr);
  EXPECT_TRUE(message.bodies().empty());
  auto a = std::make_shared<XQTextMessageBody>("a");
  auto b = std::make_shared<XQTextMessageBody>("b");
  message.addBody(a);
  // The new list replaces the old one in the order given: the result is b, a and not a, b, a.
  message.resetBodies({b, a});
  EXPECT_EQ(message.bodies(), (XQMessage::BodyList{b, a}));
  message.clearBodies();
  EXPECT_TRUE(message.bodies().empty());
}

TEST(XQMessageTest, AttributeChangesInPlaceSoEarlierMapsSeeIt) {
  XQMessage message(XQMessage::SINGLE);
  message.setAttribute("k", 5);
  // The map is a copy, but its values are shared pointers. Setting "k" again changes the object
  // both maps point to, so a map taken earlier is no snapshot of the values.
  auto earlier = message.ext();
  message.setAttribute("k", std::string("five"));
  ASSERT_EQ(message.ext().size(), 1u);
  EXPECT_TRUE(earlier.at("k")->is<std::string>());
  std::string text;
  EXPECT_TRUE(message.getAttribute("k", text));
  EXPECT_EQ(text, "five");
  // A failed lookup must leave the caller's variable alone, so callers can preload it with a
  // default.
  int untouched = 17;
  EXPECT_FALSE(message.getAttribute("missing", untouched));
  EXPECT_EQ(untouched, 17);
}

TEST(XQMessageTest, AttributeTypesReadBackAsSet) {
  XQMessage message(XQMessage::SINGLE);
  message.setAttribute("b", true);
  // 4000000000 is above the largest signed 32-bit value, 2147483647, so it would come back wrong
  // if it were held as a plain int.
  message.setAttribute("u", 4000000000u);
  message.setAttribute("l", int64_t{-1234567890123});
  // Nine significant digits, compared exactly below. Text written with the default stream
  // precision of six would read back as 1234570.
  message.setAttribute("d", 1234567.89);
  message.setAttribute("s", "text");
  message.setAttribute("j", XQJsonString("{}"));
  bool b = false;
  unsigned int u = 0;
  int64_t l = 0;
  double d = 0;
  XQJsonString j;
  EXPECT_TRUE(message.getAttribute("b", b) && b);
  EXPECT_TRUE(message.getAttribute("u", u));
  EXPECT_EQ(u, 4000000000u);
  EXPECT_TRUE(message.getAttribute("l", l));
  EXPECT_EQ(l, -1234567890123);
  EXPECT_TRUE(message.getAttribute("d", d));
  EXPECT_EQ(d, 1234567.89);
  EXPECT_TRUE(message.getAttribute("j", j));
  EXPECT_EQ(j.get(), "{}");
  message.removeAttribute("b");
  message.removeAttribute("missing");
  // Six attributes were set and one removed; removing the absent key changes nothing.
  EXPECT_EQ(message.ext().size(), 5u);
  message.clearAttributes();
  EXPECT_TRUE(message.ext().empty());
}

TEST(XQMessageTest, ExtJsonIsEmptyWithoutAttributesAndOrderedByKey) {
  XQMessage message(XQMessage::SINGLE);
  // No attributes give an empty text, not "{}", so a caller can't hand the result to a JSON parser
  // unchecked.
  EXPECT_EQ(message.extJson(), "");
  message.setAttribute("b", 2.5);
  // In overload resolution a string literal converts to bool before it converts to std::string, so
  // the "x" expected below also shows that literals are stored as text.
  message.setAttribute("a", "x");
  message.setAttribute("c", XQJsonString("{\"k\":1}"));
  // The JSON attribute is written as an escaped string, not as a nested object.
  EXPECT_EQ(message.extJson(), R"({"a":"x","b":2.5,"c":"{\"k\":1}"})");
}

TEST(XQMessageTest, CopyExtsSharesTheOtherMessagesValues) {
  auto source = std::make_shared<XQMessage>(XQMessage::SINGLE);
  source->setAttribute("k", 1);
  XQMessage target(XQMessage::SINGLE);
  target.setAttribute("old", 1);
  // Copying replaces the target's attributes, so "old" disappears. Both messages then point to the
  // same value object, and an in-place change of "k" through one shows in the other.
  target.copyExts(source);
  auto ext = target.ext();
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext.at("k"), source->ext().at("k"));
}

TEST(XQMessageTest, ReactionListAndIndexStayInStep) {
  XQMessage message(XQMessage::SINGLE);
  message.addSelfReaction("+1", "me");
  message.addSelfReaction("heart", "me");
  auto plusOne = message.getReaction("+1");
  ASSERT_NE(plusOne, nullptr);
  EXPECT_EQ(plusOne->count(), 1);
  EXPECT_EQ(plusOne->userList(), Users{"me"});
  EXPECT_TRUE(plusOne->state());
  // The list keeps the order of adding, and it holds the same objects that the lookup by text
  // returns.
  EXPECT_EQ(message.reactionList(), (XQMessage::ReactionList{plusOne, message.getReaction("heart")}));

  // The count drops from 1 to 0, which takes the reaction out of both the list and the index.
  message.removeSelfReaction("+1", "me");
  EXPECT_EQ(message.getReaction("+1"), nullptr);
  ASSERT_EQ(message.reactionList().size(), 1u);
  EXPECT_EQ(message.reactionList()[0]->reaction(), "heart");

  message.removeSelfReaction("nothing", "me");
  EXPECT_EQ(message.reactionList().size(), 1u);
}

TEST(XQMessageTest, RemovingOwnReactionFromASharedOneLowersItsCount) {
  XQMessage message(XQMessage::SINGLE);
  auto shared = std::make_shared<XQMessageReaction>("+1", 3, Users{"a", "me", "b"}, true);
  // A null entry is accepted and stays in the list, as the size of 2 at the end shows, so code
  // walking the list must allow for null.
  message.setReactionList({nullptr, shared});
  message.removeSelfReaction("+1", "me");
  // The message changes the caller's own object. At 2 the count is still above zero, so the
  // reaction remains.
  EXPECT_EQ(shared->count(), 2);
  EXPECT_EQ(message.getReaction("+1"), shared);
  EXPECT_EQ(message.reactionList().size(), 2u);
}

TEST(XQMessageTest, SetReactionListIndexesTheLaterOfTwoEqualTexts) {
  XQMessage message(XQMessage::SINGLE);
  auto first = std::make_shared<XQMessageReaction>("x", 1, Users{"a"}, false);
  auto second = std::make_shared<XQMessageReaction>("x", 1, Users{"b"}, false);
  message.setReactionList({first, second});
  EXPECT_EQ(message.getReaction("x"), second);
}

TEST(XQMessageTest, ReactionsStayConsistentUnderConcurrentAddAndRemove) {
  XQMessage message(XQMessage::SINGLE);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&message, t] {
      // Threads 0 and 2 share "r0" and threads 1 and 3 share "r1", so both the same text and
      // different texts are contended.
      const std::string text = "r" + std::to_string(t % 2);
      for (int i = 0; i < 2000; ++i) {
        message.addSelfReaction(text, "me");
        message.removeSelfReaction(text, "me");
        // The result is discarded; the call is there to read the list while other threads change
        // it.
        message.reactionList();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& reaction : message.reactionList()) {
    EXPECT_EQ(message.getReaction(reaction->reaction()), reaction);
  }
}

TEST(XQMessageTest, UnpinningRestoresTheNeverPinnedState) {
  XQMessage message(XQMessage::SINGLE);
  // The variables start with values unlike the defaults, which shows that pinnedInfo overwrites
  // all three even for a message never pinned.
  bool pinned = true;
  std::string by = "x";
  int64_t at = 9;
  message.pinnedInfo(pinned, by, at);
  EXPECT_FALSE(pinned);
  EXPECT_EQ(by, "");
  EXPECT_EQ(at, 0);
  message.setPinnedInfo(true, "bob", 1234);
  message.pinnedInfo(pinned, by, at);
  EXPECT_TRUE(pinned);
  EXPECT_EQ(by, "bob");
  EXPECT_EQ(at, 1234);
  message.setPinnedInfo(false, "", 0);
  message.pinnedInfo(pinned, by, at);
  EXPECT_FALSE(pinned);
  EXPECT_EQ(by, "");
  EXPECT_EQ(at, 0);
}

TEST(XQMessageTest, IdReadWhileTheServerIdReplacesItIsAlwaysWhole) {
  // Both ids are longer than the in-object buffer of common std::string implementations, so
  // replacing one touches heap storage. They also differ in length and characters, so a mixture
  // would match neither.
  XQMessage message("local-id-000000000000000000000000", XQMessage::SINGLE);
  const std::string serverId = "server-id-11111111111111111111111111111111";
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) message.setMsgId(i % 2 ? serverId : "local-id-000000000000000000000000");
    done = true;
  });
  while (!done) {
    const std::string id = message.msgId();
    ASSERT_TRUE(id == serverId || id == "local-id-000000000000000000000000") << id;
  }
  writer.join();
}

TEST(XQMessageTest, TwoMessagesCopyingEachOthersAttributesOnTwoThreadsBothFinish) {
  auto a = std::make_shared<XQMessage>(XQMessage::SINGLE);
  auto b = std::make_shared<XQMessage>(XQMessage::SINGLE);
  a->setAttribute("from", "a");
  b->setAttribute("from", "b");
  // The pointers are passed by value, so each thread keeps both messages alive while it copies.
  auto copyMany = [](std::shared_ptr<XQMessage> to, std::shared_ptr<XQMessage> from) {
    for (int i = 0; i < 20000; ++i) to->copyExts(from);
  };
  // Each copy holds at most one message's lock at a time; a copy that held both would let the
  // two threads wait on each other for ever.
  auto finished = std::async(std::launch::async, [&] {
    std::thread first(copyMany, a, b);
    std::thread second(copyMany, b, a);
    first.join();
    second.join();
  });
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "two messages copying each other's attributes deadlocked";
  // Which value ends up where depends on how the threads interleave, so only the number of
  // attributes is checked.
  EXPECT_EQ(a->ext().size(), 1u);
  EXPECT_EQ(b->ext().size(), 1u);
}

}  // namespace
}  // namespace tenvik
