#pragma once
// The library's own road between the public models and the core values they wrap. The public
// headers hold their core value type-erased or behind an opaque record (rooms, threads); only
// this class (a friend of each model) puts a core value in and takes it out again.
#include <memory>

#include "quarochat/QuaroChatCmdMessageBody.h"
#include "quarochat/QuaroChatCombineMessageBody.h"
#include "quarochat/QuaroChatConversation.h"
#include "quarochat/QuaroChatCustomMessageBody.h"
#include "quarochat/QuaroChatFileMessageBody.h"
#include "quarochat/QuaroChatGroup.h"
#include "quarochat/QuaroChatImageMessageBody.h"
#include "quarochat/QuaroChatLocationMessageBody.h"
#include "quarochat/QuaroChatMessage.h"
#include "quarochat/QuaroChatMessageBody.h"
#include "quarochat/QuaroChatMessageReaction.h"
#include "quarochat/QuaroChatMessageReactionChange.h"
#include "quarochat/QuaroChatMessageReactionOperation.h"
#include "quarochat/QuaroChatRecallMessageInfo.h"
#include "quarochat/QuaroChatTextMessageBody.h"
#include "quarochat/QuaroChatThread.h"
#include "quarochat/QuaroChatVideoMessageBody.h"
#include "quarochat/QuaroChatVoiceMessageBody.h"
#include "quarochat/QuaroChatroom.h"

namespace tenvik {
class XQMessage;
class XQMessageBody;
class XQTextMessageBody;
class XQFileMessageBody;
class XQImageMessageBody;
class XQVideoMessageBody;
class XQVoiceMessageBody;
class XQLocationMessageBody;
class XQCmdMessageBody;
class XQCustomMessageBody;
class XQCombineMessageBody;
class XQMessageReaction;
class XQMessageReactionChange;
class XQMessageReactionOperation;
class XQConversation;
class XQThreadEvent;
class XQGroup;
class XQChatroom;
}  // namespace tenvik

namespace quarochat {

class IQuaroChatManager;

class QuaroChatCoreAccess {
 public:
  QuaroChatCoreAccess() = delete;

  // ---- Messages (QuaroChatMessage.cpp) ----

  // A wrapper of |coreMessage| whose body object wraps the core message's first body (none for
  // a body of an unknown kind, or without bodies). A null pointer gives a message without a
  // core message, on which every property reads its default and every write does nothing.
  static std::shared_ptr<QuaroChatMessage> initWithCoreMessage(const std::shared_ptr<tenvik::XQMessage>& coreMessage);
  // The core message |message| wraps (null when none).
  static std::shared_ptr<tenvik::XQMessage> getCoreMessage(const QuaroChatMessage& message);
  // The message's core message, read and replaced (the body object it holds stays as it is).
  static std::shared_ptr<tenvik::XQMessage> coreObject(const QuaroChatMessage& message);
  static void setCoreObject(QuaroChatMessage& message, const std::shared_ptr<tenvik::XQMessage>& coreMessage);
  // A new thread object over the overview of the thread started from |message|, or null.
  static std::shared_ptr<QuaroChatThread> chatThread(const QuaroChatMessage& message);

  // ---- Bodies (each in its body's .cpp) ----

  // The core body |body| wraps, as the base body type (the same object, not a copy); null for a
  // body without one.
  static std::shared_ptr<tenvik::XQMessageBody> getCoreBody(const QuaroChatMessageBody& body);

  // A body over |coreBody| (shared, not copied); null leaves the body without a core body. The
  // file kinds read their local paths once at once, which re-roots a stale stored path.
  static std::shared_ptr<QuaroChatTextMessageBody> initWithCoreBodyPtr(const std::shared_ptr<tenvik::XQTextMessageBody>& coreBody);
  static std::shared_ptr<QuaroChatFileMessageBody> initWithCoreBodyPtr(const std::shared_ptr<tenvik::XQFileMessageBody>& coreBody);
  static std::shared_ptr<QuaroChatImageMessageBody> initWithCoreBodyPtr(const std::shared_ptr<tenvik::XQImageMessageBody>& coreBody);
  static std::shared_ptr<QuaroChatVideoMessageBody> initWithCoreBodyPtr(const std::shared_ptr<tenvik::XQVideoMessageBody>& coreBody);
  static std::shared_ptr<QuaroChatVoiceMessageBody> initWithCoreBodyPtr(const std::shared_ptr<tenvik::XQVoiceMessageBody>& coreBody);
  static std::shared_ptr<QuaroChatLocationMessageBody> initWithCoreBodyPtr(const std::shared_ptr<tenvik::XQLocationMessageBody>& coreBody);
  static std::shared_ptr<QuaroChatCmdMessageBody> initWithCoreBodyPtr(const std::shared_ptr<tenvik::XQCmdMessageBody>& coreBody);
  static std::shared_ptr<QuaroChatCustomMessageBody> initWithCoreBodyPtr(const std::shared_ptr<tenvik::XQCustomMessageBody>& coreBody);
  static std::shared_ptr<QuaroChatCombineMessageBody> initWithCoreBodyPtr(const std::shared_ptr<tenvik::XQCombineMessageBody>& coreBody);

  // The typed core body of each kind (null when none).
  static std::shared_ptr<tenvik::XQTextMessageBody> coreBody(const QuaroChatTextMessageBody& body);
  static std::shared_ptr<tenvik::XQFileMessageBody> fileCoreBody(const QuaroChatFileMessageBody& body);
  static std::shared_ptr<tenvik::XQImageMessageBody> coreBody(const QuaroChatImageMessageBody& body);
  static std::shared_ptr<tenvik::XQVideoMessageBody> coreBody(const QuaroChatVideoMessageBody& body);
  static std::shared_ptr<tenvik::XQCmdMessageBody> coreBody(const QuaroChatCmdMessageBody& body);
  static std::shared_ptr<tenvik::XQVoiceMessageBody> coreBody(const QuaroChatVoiceMessageBody& body);
  static std::shared_ptr<tenvik::XQLocationMessageBody> coreBody(const QuaroChatLocationMessageBody& body);
  static std::shared_ptr<tenvik::XQCustomMessageBody> coreBody(const QuaroChatCustomMessageBody& body);
  static std::shared_ptr<tenvik::XQCombineMessageBody> coreBody(const QuaroChatCombineMessageBody& body);

  // Replace the core body |body| wraps with |coreBody| (null leaves it without one); from then on
  // every property reads and writes the new core body. Nothing is read at once: a body's cached
  // local paths stay as they are. The file kinds replace the file body's core body too, so the
  // inherited file properties follow; the file form given an image, video, voice or combine body
  // takes |coreBody| as that kind's core body, or none when it is of another kind.
  static void setCoreBody(QuaroChatTextMessageBody& body, const std::shared_ptr<tenvik::XQTextMessageBody>& coreBody);
  static void setCoreBody(QuaroChatFileMessageBody& body, const std::shared_ptr<tenvik::XQFileMessageBody>& coreBody);
  static void setCoreBody(QuaroChatImageMessageBody& body, const std::shared_ptr<tenvik::XQImageMessageBody>& coreBody);
  static void setCoreBody(QuaroChatVideoMessageBody& body, const std::shared_ptr<tenvik::XQVideoMessageBody>& coreBody);
  static void setCoreBody(QuaroChatVoiceMessageBody& body, const std::shared_ptr<tenvik::XQVoiceMessageBody>& coreBody);
  static void setCoreBody(QuaroChatLocationMessageBody& body, const std::shared_ptr<tenvik::XQLocationMessageBody>& coreBody);
  static void setCoreBody(QuaroChatCmdMessageBody& body, const std::shared_ptr<tenvik::XQCmdMessageBody>& coreBody);
  static void setCoreBody(QuaroChatCustomMessageBody& body, const std::shared_ptr<tenvik::XQCustomMessageBody>& coreBody);
  static void setCoreBody(QuaroChatCombineMessageBody& body, const std::shared_ptr<tenvik::XQCombineMessageBody>& coreBody);

  // ---- Reactions (QuaroChatMessageReaction*.cpp) ----

  // A new reaction over |impl|, or null when |impl| is null.
  static std::shared_ptr<QuaroChatMessageReaction> reactionWithCoreImpl(const std::shared_ptr<tenvik::XQMessageReaction>& impl);
  // A new change over |impl|, or null when |impl| is null. |receiver|, when given, is the user
  // whose client received the change: its conversation is told against that user.
  static std::shared_ptr<QuaroChatMessageReactionChange> changeWithCoreImpl(
      const std::shared_ptr<tenvik::XQMessageReactionChange>& impl, const std::string& receiver = std::string());
  // A new snapshot of |impl|, or null when |impl| is null.
  static std::shared_ptr<QuaroChatMessageReactionOperation> initWithCoreImpl(
      const std::shared_ptr<tenvik::XQMessageReactionOperation>& impl);

  // The core value a reaction or a change shows, read and replaced (null leaves it without one:
  // every property then reads its empty value).
  static std::shared_ptr<tenvik::XQMessageReaction> impl(const QuaroChatMessageReaction& reaction);
  static void setImpl(QuaroChatMessageReaction& reaction, const std::shared_ptr<tenvik::XQMessageReaction>& impl);
  static std::shared_ptr<tenvik::XQMessageReactionChange> impl(const QuaroChatMessageReactionChange& change);
  static void setImpl(QuaroChatMessageReactionChange& change, const std::shared_ptr<tenvik::XQMessageReactionChange>& impl);

  // ---- Conversations (QuaroChatManagerConversations.cpp) ----

  // A new conversation over |coreConversation|, or null when there is none to wrap.
  static std::shared_ptr<QuaroChatConversation> initWithCoreConversation(
      const std::shared_ptr<tenvik::XQConversation>& coreConversation);
  // The same, whose server deletions go through |manager| (may be empty: they then fail).
  static std::shared_ptr<QuaroChatConversation> initWithCoreConversation(
      const std::shared_ptr<tenvik::XQConversation>& coreConversation, std::weak_ptr<IQuaroChatManager> manager);
  // The core conversation |conversation| wraps.
  static std::shared_ptr<tenvik::XQConversation> getCoreConversation(const QuaroChatConversation& conversation);
  // The core conversation, read and replaced (null leaves the object without one).
  static std::shared_ptr<tenvik::XQConversation> coreObject(const QuaroChatConversation& conversation);
  static void setCoreObject(QuaroChatConversation& conversation,
                            const std::shared_ptr<tenvik::XQConversation>& coreConversation);
  // Whether the client of the chat manager that made |conversation| is logged in; the shared
  // client's login for a conversation made without a manager.
  static bool isOwnerLoggedIn(const QuaroChatConversation& conversation);

  // ---- Recall notices (QuaroChatRecallMessageInfo.cpp) ----

  // A notice whose recallBy is the recaller recorded in |coreMessage|; nothing is set for null.
  static std::shared_ptr<QuaroChatRecallMessageInfo> recallInfoWithCoreMessage(
      const std::shared_ptr<tenvik::XQMessage>& coreMessage);

  // ---- Rooms and threads: the record behind each (null for one made over nothing) ----

  static const QuaroChatroom::Core* roomCore(const QuaroChatroom& room) { return room.mCore.get(); }
  static const QuaroChatThread::Core* threadCore(const QuaroChatThread& thread) { return thread.mCore.get(); }

  // The core group or room an object shows, read and replaced; replacing releases the object's
  // reference to the old record (null leaves it without one: every property then reads its
  // empty value).
  static std::shared_ptr<tenvik::XQGroup> impl(const QuaroChatGroup& group);
  static void setImpl(QuaroChatGroup& group, const std::shared_ptr<tenvik::XQGroup>& impl);
  static std::shared_ptr<tenvik::XQChatroom> impl(const QuaroChatroom& room);
  static void setImpl(QuaroChatroom& room, const std::shared_ptr<tenvik::XQChatroom>& impl);

  // The core record a thread or a thread notice shows, read and replaced (null leaves it without
  // one: every property then reads its empty value).
  static std::shared_ptr<tenvik::XQThreadEvent> impl(const QuaroChatThread& thread);
  static void setImpl(QuaroChatThread& thread, const std::shared_ptr<tenvik::XQThreadEvent>& impl);
  static std::shared_ptr<tenvik::XQThreadEvent> impl(const QuaroChatThreadEvent& event);
  static void setImpl(QuaroChatThreadEvent& event, const std::shared_ptr<tenvik::XQThreadEvent>& impl);
};

}  // namespace quarochat
