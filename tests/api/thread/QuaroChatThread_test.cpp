/*
 * Checks that the public thread and thread event objects are views over an XQThreadEvent record
 * and keep no copy of its values. Each test fills a record through its setters, wraps it with
 * threadWithCoreImpl or threadEventWithCoreImpl and reads it back through the public getters.
 * Record and wrappers share state through a shared_ptr, so a later change on the record, or one
 * made through the thread's own setter, must show on the other side. Swapping the record with
 * QuaroChatCoreAccess::setImpl must redirect the getters too.
 */
#include "quarochat/QuaroChatThread.h"

#include <gtest/gtest.h>

#include "api/client/QuaroChatCoreAccess.h"
#include "api/thread/QuaroChatThreadCore.h"
#include "quarochat/QuaroChatMessage.h"
#include "src/message/XQMessage.h"
#include "src/message/XQThreadEvent.h"

namespace quaro {

using namespace quarochat;
namespace {

TEST(QuaroChatThreadTest, ThreadReadsItsRecordLive) {
  // A null record gives no thread at all, while threadEventWithCoreImpl(nullptr) below gives an
  // event that answers with defaults.
  EXPECT_EQ(threadWithCoreImpl(nullptr), nullptr);
  auto record = std::make_shared<tenvik::XQThreadEvent>();
  record->setThreadId("t1");
  record->setThreadName("topic");
  record->setOwner("owner");
  record->setThreadMessageId("m0");
  record->setParentId("g1");
  record->setMembersCount(4);
  record->setMessageCount(9);
  record->setCreateTimestamp(1700000000000);
  record->setThreadTo("g1");
  auto last = tenvik::XQMessage::createSendMessage("a", "g1", nullptr, tenvik::XQMessage::GROUP);
  record->setLastMessage(last);

  auto thread = threadWithCoreImpl(record);
  EXPECT_EQ(thread->threadId(), "t1");
  EXPECT_EQ(thread->threadName(), "topic");
  EXPECT_EQ(thread->owner(), "owner");
  EXPECT_EQ(thread->messageId(), "m0");
  EXPECT_EQ(thread->parentId(), "g1");
  EXPECT_EQ(thread->membersCount(), 4);
  EXPECT_EQ(thread->messageCount(), 9);
  EXPECT_EQ(thread->createAt(), 1700000000000);
  EXPECT_EQ(thread->to(), "g1");
  const auto first = thread->lastMessage();
  const auto second = thread->lastMessage();
  ASSERT_NE(first, nullptr);
  // Each call makes a new wrapper, so two results differ as pointers although the same core
  // message lies beneath them. Pointer equality therefore says nothing about message identity.
  EXPECT_NE(first, second);
  EXPECT_EQ(QuaroChatCoreAccess::getCoreMessage(*first), last);

  // An empty name is ignored and not written: the record keeps "topic".
  thread->setThreadName("");
  EXPECT_EQ(record->threadName(), "topic");
  thread->setThreadName("renamed");
  EXPECT_EQ(record->threadName(), "renamed");
  // The byte 0xFF cannot occur in UTF-8, so the getter answers nullopt although the record holds a
  // text.
  record->setThreadName("bad \xff");
  EXPECT_EQ(thread->threadName(), std::nullopt);  // unreadable: the bridge drops such events

  // A second thread over the same record sees the change at once.
  EXPECT_EQ(threadWithCoreImpl(record)->threadName(), std::nullopt);
  QuaroChatThread bare(nullptr);
  EXPECT_EQ(bare.threadId(), std::nullopt);
  EXPECT_EQ(bare.owner(), std::nullopt);
  EXPECT_EQ(bare.lastMessage(), nullptr);
}

TEST(QuaroChatThreadTest, EventOperationTextsMatchExactly) {
  auto record = std::make_shared<tenvik::XQThreadEvent>();
  // The event is wrapped once, before the loop, so type() has to read the record's current text
  // for each row. Matching is exact: "Create" and "update " with its trailing space both give
  // None.
  auto event = threadEventWithCoreImpl(record);
  for (const auto& [text, type] : std::vector<std::pair<std::string, QuaroChatThreadOperation>>{
           {"create", QuaroChatThreadOperation::Create}, {"update", QuaroChatThreadOperation::Update},
           {"delete", QuaroChatThreadOperation::Delete}, {"update_msg", QuaroChatThreadOperation::UpdateMsg},
           {"Create", QuaroChatThreadOperation::None}, {"update ", QuaroChatThreadOperation::None},
           {"", QuaroChatThreadOperation::None}}) {
    record->setThreadOperation(text);
    EXPECT_EQ(event->type(), type) << text;
  }
  record->setThreadFrom("admin");
  EXPECT_EQ(event->from(), "admin");
  EXPECT_NE(event->chatThread(), event->chatThread());
  // The two wrappers compared above are distinct, yet a thread taken from the event rests on the
  // event's own record.
  EXPECT_EQ(QuaroChatCoreAccess::threadCore(*event->chatThread())->record(), record);

  auto empty = threadEventWithCoreImpl(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->chatThread(), nullptr);
  EXPECT_EQ(empty->type(), QuaroChatThreadOperation::None);
  EXPECT_EQ(empty->from(), "");
}

TEST(QuaroChatThreadTest, ReplacedRecordIsTheOneThreadAndNoticeShow) {
  auto first = std::make_shared<tenvik::XQThreadEvent>();
  first->setThreadId("t1");
  auto second = std::make_shared<tenvik::XQThreadEvent>();
  second->setThreadId("t2");
  second->setThreadOperation("delete");
  second->setThreadFrom("admin");

  auto thread = threadWithCoreImpl(first);
  EXPECT_EQ(QuaroChatCoreAccess::impl(*thread), first);
  QuaroChatCoreAccess::setImpl(*thread, second);
  EXPECT_EQ(QuaroChatCoreAccess::impl(*thread), second);
  EXPECT_EQ(thread->threadId(), "t2");
  thread->setThreadName("renamed");
  EXPECT_EQ(second->threadName(), "renamed");
  // The rename went to the new record only; the replaced one still has the empty name it started
  // with.
  EXPECT_EQ(first->threadName(), "");

  auto event = threadEventWithCoreImpl(first);
  QuaroChatCoreAccess::setImpl(*event, second);
  EXPECT_EQ(QuaroChatCoreAccess::impl(*event), second);
  EXPECT_EQ(event->type(), QuaroChatThreadOperation::Delete);
  EXPECT_EQ(event->from(), "admin");
  EXPECT_EQ(event->chatThread()->threadId(), "t2");
  // A null record leaves both without one.
  QuaroChatCoreAccess::setImpl(*event, nullptr);
  EXPECT_EQ(event->chatThread(), nullptr);
  EXPECT_EQ(event->from(), "");
  QuaroChatCoreAccess::setImpl(*thread, nullptr);
  EXPECT_EQ(QuaroChatCoreAccess::impl(*thread), nullptr);
  EXPECT_EQ(thread->threadId(), std::nullopt);
}

}  // namespace
}  // namespace quaro
