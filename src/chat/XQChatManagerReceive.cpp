// The messaging manager's receiving side: a batch from the protocol client is walked in order,
// split into runs of one kind (messages, commands, delivery and read acknowledgements, recalls,
// conversation acknowledgements, edits), cleared of this device's echoes and of duplicates; new
// messages of a run are stored with their conversation's latest message and unread count, one
// transaction per conversation, before the run is handed to the listeners, one call per
// conversation, on the callback thread.
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "protocol/KeyValue.h"
#include "protocol/Message.h"
#include "protocol/MessageBody.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQChatManagerNotifier.h"
#include "src/chat/XQMessagePool.h"
#include "src/chat/XQMessageRoute.h"
#include "src/chat/XQReceivedMessageTranslator.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQGroupReadAck.h"
#include "src/message/XQMessageBody.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQConversationPrivate.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQMessageCollect.h"
#include "src/store/XQStatisticsManagerInterface.h"

namespace tenvik {

namespace {

using MessageList = std::vector<std::shared_ptr<XQMessage>>;

bool holdsId(const MessageList& messages, const std::string& id) {
  for (const auto& message : messages) {
    if (message && message->msgId() == id) return true;
  }
  return false;
}

// The message of |id| that arrived earlier in this batch and waits to be stored, if any.
std::shared_ptr<XQMessage> pendingWithId(const MessageList& pending, const std::string& id) {
  for (const auto& message : pending) {
    if (message && message->msgId() == id) return message;
  }
  return nullptr;
}

void dropMessage(MessageList& messages, const std::shared_ptr<XQMessage>& message) {
  messages.erase(std::remove(messages.begin(), messages.end(), message), messages.end());
}

using Route = XQMessageRoute;

// Whether the item that came along |route| may change (recall or edit) |message|: the user's
// other devices and the service any message; a peer only his own messages of the conversation
// with him, a group's members only messages of that group (whose own rules say who may change
// another's).
bool mayChange(const XQMessage& message, const Route& route) {
  if (route.trusted) return true;
  if (!route.holds(message)) return false;
  return message.chatType() != XQMessage::SINGLE || XQStringUtil::lowercaseString(message.from()) == route.sender;
}

// Notes |from|'s acknowledgement of the conversation |to| (user names compared in lower case).
void addConversationAck(std::vector<std::pair<std::string, std::string>>& acks, const std::string& from,
                        const std::string& to) {
  const auto same = [](const std::string& a, const std::string& b) {
    return XQStringUtil::lowercaseString(a) == XQStringUtil::lowercaseString(b);
  };
  for (auto& ack : acks) {
    if (same(ack.first, from) && same(ack.second, to)) {
      ack = {from, to};
      return;
    }
  }
  acks.emplace_back(from, to);
}

}  // namespace

// The collections of one call of handleMessageList; maps are ordered by conversation id.
struct XQChatManager::Batch {
  bool roaming = false;
  std::string roamingConversationId;
  std::string user;
  std::string groupDomain;  // the deployment's: items routed through it came through a group
  std::map<std::string, MessageList> messages;
  std::map<std::string, MessageList> commands;
  std::map<std::string, MessageList> privates;
  std::map<std::string, MessageList> deliveryAcks;
  std::map<std::string, MessageList> readAcks;
  std::map<std::string, std::vector<std::shared_ptr<XQGroupReadAck>>> groupReadAcks;
  std::vector<XQChatManagerListener::RecallRecord> recalls;
  // One entry per (sender, receiver) pair, in arrival order: a peer acknowledges the conversation
  // with the user and a group they share apart, and the user's other device each conversation it
  // read; a later acknowledgement of the same pair stands for the earlier.
  std::vector<std::pair<std::string, std::string>> conversationAcks;
  MessageList pendingStore;
  // Conversations whose latest message and unread count the store's write took care of: stored
  // with the rows, or left to the write of the rows it refused.
  std::set<std::string> countedWithConversation;
};

void XQChatManager::handleMessageList(const std::vector<protocol::Message*>& messages, bool isRoaming,
                                      std::string conversationId) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  const uint64_t total = mReceivedTotal += messages.size();
  XQLog::message() << "msg received: " << messages.size() << " total: " << total;

  Batch batch;
  batch.roaming = isRoaming;
  batch.roamingConversationId = std::move(conversationId);
  const std::string user = loginUser();
  batch.user = user;
  batch.groupDomain = mConfigManager ? mConfigManager->groupDomain() : std::string();
  const std::string& groupDomain = batch.groupDomain;
  const std::string resource = mConfigManager ? mConfigManager->clientResource() : std::string();

  int previous = KIND_NONE;
  for (protocol::Message* item : messages) {
    if (!item) continue;
    const protocol::MessageBody* body = item->messageBody();
    if (!isRoaming) {
      const protocol::JID sender = item->from();
      if (sender.userName() == user && sender.clientResource() == resource) {
        XQLog::info() << "remove message from current device:" << item->metaId()
                      << ",type:" << (body ? body->type() : -1);
        continue;
      }
    }
    if (!body) continue;

    int kind = KIND_NONE;
    switch (body->type()) {
      case protocol::MessageBody::DELIVER_ACK:
        handleDeliveryAck(*item, batch);
        kind = KIND_DELIVERY_ACK;
        break;
      case protocol::MessageBody::READ_ACK:
        handleReadAck(*item, batch);
        kind = KIND_READ_ACK;
        break;
      case protocol::MessageBody::RECALL:
        handleRecall(*item, batch);
        kind = KIND_RECALL;
        break;
      case protocol::MessageBody::CHANNEL_ACK: {
        // Marks the user's conversations read, or his sent messages read by the body's sender:
        // a body naming another reader than the one the server routed it from is not believed.
        // Only the user's own devices say that the user has read a conversation: a group
        // routes its members' acknowledgements whatever their bodies name. A member's
        // acknowledgement that came through a group is of that group, whatever its body names.
        std::string from = body->from().userName();
        if (from.empty()) from = item->from().userName();
        const bool namesUser = XQStringUtil::lowercaseString(from) == XQStringUtil::lowercaseString(user);
        const Route route(*item, user, false, groupDomain);
        if (XQReceivedMessageTranslator::bodySenderDisagrees(*item, user, groupDomain) ||
            (namesUser && !route.trusted) ||
            (!namesUser && route.throughGroup &&
             XQStringUtil::lowercaseString(body->to().userName()) != route.conversation)) {
          XQLog::error() << "conversation ack of " << body->from().userName() << " routed from "
                         << item->from().userName() << " ignored, metaId: " << item->metaId();
        } else {
          addConversationAck(batch.conversationAcks, from, body->to().userName());
        }
        kind = KIND_CONVERSATION_ACK;
        break;
      }
      case protocol::MessageBody::EDIT:
        handleEdit(*item, batch);
        kind = KIND_EDIT;
        break;
      default:
        kind = handleChatMessage(*item, batch);
        break;
    }
    if (previous != KIND_NONE && previous != kind) {
      if (previous == KIND_MESSAGE) storePending(batch);
      flush(previous, batch);
    }
    previous = kind;
  }
  storePending(batch);
  flush(previous, batch);
}

void XQChatManager::handleDeliveryAck(const protocol::Message& item, Batch& batch) {
  const std::string id = std::to_string(item.messageBody()->messageId());
  auto message = findMessage(id);
  if (!message) return;
  const Route route(item, batch.user, isServiceSender(item), batch.groupDomain);
  if (!route.trusted && !route.holds(*message)) {
    XQLog::error() << "delivery ack of " << id << " from " << item.from().userName()
                   << " ignored: not a message of that conversation";
    return;
  }
  const bool wasDeliverAcked = message->isDeliverAcked();
  message->setIsDeliverAcked(true);
  if (mDatabase && !mDatabase->updateMessage(message, XQDatabase::UPDATE_DELIVER_ACK) &&
      refusedUpdate(message, batch, "delivery ack")) {
    // Neither taken nor told: it comes again once the disk has room.
    message->setIsDeliverAcked(wasDeliverAcked);
    return;
  }
  batch.deliveryAcks[message->conversationId()].push_back(message);
}

void XQChatManager::handleReadAck(const protocol::Message& item, Batch& batch) {
  const protocol::MessageBody& body = *item.messageBody();
  const std::string id = std::to_string(body.messageId());
  auto message = findMessage(id);
  if (!message) {
    for (const auto& pending : batch.pendingStore) {
      if (pending && pending->msgId() == id) {
        XQLog::info() << "_handleReadAck, found it in messagesNeedSavetoDB";
        message = pending;
        break;
      }
    }
  }
  if (!message) return;
  // An acknowledgement counts only in the conversation it came through: a peer acknowledges the
  // messages of the conversation with him, a group's read counts come through that group.
  const Route route(item, batch.user, isServiceSender(item), batch.groupDomain);
  const bool routed = route.holds(*message);
  if (!routed && !route.trusted) {
    XQLog::error() << "read ack of " << id << " from " << item.from().userName()
                   << " ignored: not a message of that conversation";
    return;
  }
  const bool pending = std::find(batch.pendingStore.begin(), batch.pendingStore.end(), message) !=
                       batch.pendingStore.end();
  if (body.isNeedGroupAck() && message->chatType() == XQMessage::GROUP && !routed) {
    XQLog::error() << "group read count of " << id << " not routed through its group, ignored";
    return;
  }
  const bool wasReadAcked = message->isReadAcked();
  message->setIsReadAcked(true);
  if (body.isNeedGroupAck() && message->chatType() == XQMessage::GROUP) {
    if (!body.ackContent().empty()) {
      XQLog::debug() << "has ack content: " << body.ackContent();
      message->setAckContent(body.ackContent());
    }
    for (const auto& ext : body.exts()) {
      if (!ext || ext->valueType() != protocol::KeyValue::JSON_STRING || ext->key() != "group_ack_count") continue;
      XQJsonReader::Document document;
      if (!XQJsonReader::parse(ext->value<std::string>(), document)) break;
      if (!document.root().IsObject()) continue;
      const rapidjson::Value* count = XQJsonReader::member(document.root(), id.c_str());
      if (!count || !count->IsInt()) continue;
      // A count the store refused is neither taken nor told: it comes again once the disk has room.
      if (mDatabase && !mDatabase->updateGroupReadAckCount(message, count->GetInt(), true) && !pending &&
          refusedUpdate(message, batch, "group read count")) {
        continue;
      }
      message->setGroupAckCount(static_cast<int16_t>(count->GetInt()));
      batch.groupReadAcks[message->conversationId()].push_back(std::make_shared<XQGroupReadAck>(
          std::string(), message, item.from().userName(), body.ackContent(), count->GetInt(),
          static_cast<int64_t>(item.timestamp())));
    }
    return;
  }
  if (mDatabase && !mDatabase->updateMessage(message, XQDatabase::UPDATE_READ_ACK) && !pending &&
      refusedUpdate(message, batch, "read ack")) {
    // Neither taken nor told: it comes again once the disk has room.
    message->setIsReadAcked(wasReadAcked);
    return;
  }
  batch.readAcks[message->conversationId()].push_back(message);
}

void XQChatManager::parserOfflineRecallMessageExtensionInfo(const protocol::Message& item, std::string& messageId,
                                                            std::string& extension,
                                                            std::string& conversationId) const {
  messageId = std::to_string(item.messageBody()->messageId());
  extension.clear();
  conversationId = item.to().userName();
  if (conversationId == loginUser()) conversationId = item.from().userName();
  for (const auto& ext : item.exts()) {
    if (ext && ext->valueType() == protocol::KeyValue::STRING && ext->key() == "recallMessageExtensionInfo") {
      extension = ext->value<std::string>();
      break;
    }
  }
}

void XQChatManager::handleRecall(const protocol::Message& item, Batch& batch) {
  std::string id;
  std::string extension;
  std::string conversationId;
  parserOfflineRecallMessageExtensionInfo(item, id, extension, conversationId);
  auto message = findMessage(id);
  // A message of this very batch is not stored yet: it is recalled before it is.
  const auto pending = message ? nullptr : pendingWithId(batch.pendingStore, id);
  if (pending) message = pending;
  // A peer recalls only his own messages, a group's members only that group's (mayChange).
  const Route route(item, batch.user, isServiceSender(item), batch.groupDomain);
  if (message && !mayChange(*message, route)) {
    XQLog::error() << "recall of " << id << " from " << item.from().userName()
                   << " ignored: not a message it may recall";
    return;
  }
  std::string recalledBy = item.messageBody()->from().userName();
  if (recalledBy.empty()) recalledBy = "admin";
  if (pending) {
    // Neither stored, counted nor reported as received: the listeners hear of the recall alone.
    dropMessage(batch.pendingStore, pending);
    dropMessage(batch.messages[pending->conversationId()], pending);
    pending->setRecallBy(recalledBy);
  } else if (message) {
    const auto type = static_cast<XQConversation::XQConversationType>(
        XQChatManagerNotifier::conversationTypeOfChatType(message->chatType()));
    auto conversation =
        mConversationManager->conversationWithType(message->conversationId(), type, true, true, message->isThread());
    if (!(conversation && conversation->removeMessage(message)) && refusedUpdate(message, batch, "recall")) {
      // Neither taken nor told: it comes again once the disk has room.
      return;
    }
    if (conversation) conversation->unpinMessage(message);
    message->setRecallBy(recalledBy);
  } else {
    XQLog::info() << "Offline recall, can't find raw message in message pool, msgId: " << id;
  }
  batch.recalls.emplace_back(recalledBy, id, extension, message, conversationId);
}

bool XQChatManager::refusedUpdate(const std::shared_ptr<XQMessage>& message, const Batch& batch, const char* what) {
  // A row the store does not hold had nothing to change; only one it holds and kept unchanged
  // was refused.
  if (!mDatabase || !mDatabase->isMessageAlreadyExist(message->msgId(), message->isThread())) return false;
  if (!batch.roaming) withholdRefusedUpdate(std::string(what) + " of " + message->msgId());
  return true;
}

void XQChatManager::handleEdit(const protocol::Message& item, const Batch& batch) {
  auto converted = mReceived->translateMessage(&item);
  const auto bodies = converted ? converted->bodies() : XQMessage::BodyList();
  if (bodies.empty() || !bodies.front()) return;
  const auto& newBody = bodies.front();
  const std::string editedId = item.messageBody()->editMessageId();
  auto edited = findMessage(editedId);
  // A message of this very batch is stored with the edit applied, and heard of once, edited.
  const auto pending = edited ? nullptr : pendingWithId(batch.pendingStore, editedId);
  if (pending) edited = pending;
  if (!edited) {
    XQLog::info() << "_handleEdit, can't find raw message in message pool, msgId: " << editedId;
    return;
  }
  // A peer edits only his own messages, a group's members only that group's (mayChange).
  const Route route(item, batch.user, isServiceSender(item), batch.groupDomain);
  if (!mayChange(*edited, route)) {
    XQLog::error() << "edit of " << editedId << " from " << item.from().userName()
                   << " ignored: not a message it may edit";
    return;
  }
  const auto storedBodies = edited->bodies();
  if (storedBodies.empty() || !storedBodies.front()) {
    XQLog::info() << "_handleEdit, can't find raw message body in message pool, msgId: " << editedId;
    return;
  }
  if (storedBodies.front()->operationTime() >= newBody->operationTime()) return;
  edited->resetBodies({newBody});
  if (pending) return;
  if (mDatabase && mDatabase->updateMessage(edited)) {
    mNotifier->callbackUpdateMessage(edited);
  } else {
    XQLog::error() << "callbackUpdateMessage update message failed " << editedId;
    // The message keeps the body its row holds, so the edit applies when it comes again.
    if (refusedUpdate(edited, batch, "edit")) edited->resetBodies(storedBodies);
  }
}

int XQChatManager::handleChatMessage(protocol::Message& item, Batch& batch) {
  // The item is not read for its texts again: they move into the message, which the store then
  // writes without a second copy of a long text being held.
  auto message = mReceived->takeMessage(&item);
  if (!message) return KIND_NONE;
  // A peer's one-to-one item belongs to the conversation with him, a member's item to the group
  // or room it came through, whatever conversation its body names (the sending client writes the
  // body).
  const Route route(item, batch.user, isServiceSender(item), batch.groupDomain);
  if (route.namesAnotherConversation(*message)) {
    XQLog::error() << "message " << message->msgId() << " from " << item.from().userName() << " names conversation "
                   << message->conversationId() << ", not the one it came through; dropped";
    return KIND_NONE;
  }
  // A page of one conversation's history holds that conversation's messages (and its threads')
  // only, and in the user's conversation with himself what he sent himself from his other
  // devices: another's is neither filed in the page nor stored from it.
  if (batch.roaming && !XQMessageRoute::inHistoryOf(*message, batch.roamingConversationId)) {
    XQLog::error() << "history message " << message->msgId() << " of conversation " << message->conversationId()
                   << " in a page of " << batch.roamingConversationId << "; dropped";
    return KIND_NONE;
  }
  const bool command = isCommandMessage(message);
  // A message the store already holds merges its receipts into the stored copy; one whose id a
  // message of another conversation holds is no copy of it and is not taken (nor filed in a page).
  const bool stored = (!command || batch.roaming) && mDatabase &&
                      mDatabase->isMessageAlreadyExist(message->msgId(), message->isThread());
  if (stored && !handleRoamMessageAck(message)) return KIND_NONE;
  mReceived->storeThreadOverview(*message, route);
  XQMessageCollect::get_instance()->setMsgByteSize(message->msgId(), item.wireSize(), false);
  const int kind = command ? KIND_COMMAND : KIND_MESSAGE;
  if (batch.roaming) {
    if (auto history = mPool->getRoamingMessageObjectWithConversationId(batch.roamingConversationId, true)) {
      history->insertMessage(message);
    }
  }
  const std::string conversationId = message->conversationId();
  if (command) {
    // Only the service itself may steer this client; the same command from anyone else stays an
    // ordinary command message.
    if (!batch.roaming && isServiceCommandSender(item) && handleDebugCommand(message)) {
      batch.privates[conversationId].push_back(message);
      return kind;
    }
    auto& list = batch.commands[conversationId];
    if (holdsId(list, message->msgId())) return kind;
    list.push_back(message);
  } else {
    auto& list = batch.messages[conversationId];
    if (holdsId(list, message->msgId()) || stored) return kind;
    if (!batch.roaming && !message->broadcast()) batch.pendingStore.push_back(message);
    list.push_back(message);
  }
  const auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  if (!batch.roaming && message->chatType() == XQMessage::SINGLE && configs && configs->enableDeliveryAck) {
    sendMessageAck(message, DELIVERED, false, std::string());
  }
  return kind;
}

void XQChatManager::storePending(Batch& batch) {
  if (batch.pendingStore.empty()) return;
  if (mDatabase) {
    // Runs the store could not write are handed over all the same; they are kept and written
    // once the store has room, and the host hears of the failure. The server is not told they
    // arrived before they are stored: a process that ends first gets them again at its next
    // login.
    MessageList unstored;
    // Each conversation's rows, latest message and unread count are one write.
    std::map<std::string, MessageList> byConversation;
    for (const auto& message : batch.pendingStore) byConversation[message->conversationId()].push_back(message);
    const bool loggedIn = loginState() != 0;
    for (const auto& [conversationId, messages] : byConversation) {
      const auto& first = messages.front();
      std::shared_ptr<XQConversation> conversation;
      if (mConversationManager && !conversationId.empty()) {
        const auto type = static_cast<XQConversation::XQConversationType>(
            XQChatManagerNotifier::conversationTypeOfChatType(first->chatType()));
        conversation = mConversationManager->conversationWithType(conversationId, type, true, loggedIn, first->isThread());
      }
      bool stored = false;
      if (conversation) {
        // The conversation takes its whole run, broadcasts (never stored) included, unless the
        // run starts with a broadcast; then the rows alone, which never go without it.
        const auto run = batch.messages.find(conversationId);
        const bool wholeRun = run != batch.messages.end() && !run->second.empty() && run->second.front() &&
                              !run->second.front()->broadcast();
        stored = conversation->conversationPrivate()->storeReceivedMessages(messages,
                                                                            wholeRun ? run->second : messages);
        if (!stored && wholeRun) {
          // Refused rows count once, when they are written; what the run holds besides them (its
          // broadcasts, never stored) counts now.
          MessageList rest;
          for (const auto& message : run->second) {
            if (std::find(messages.begin(), messages.end(), message) == messages.end()) rest.push_back(message);
          }
          if (!rest.empty()) conversation->conversationPrivate()->updateConversation(rest, true);
        }
        batch.countedWithConversation.insert(conversationId);
      } else {
        stored = mDatabase->insertMessages(messages, true);
      }
      if (!stored) unstored.insert(unstored.end(), messages.begin(), messages.end());
    }
    if (!unstored.empty()) {
      if (mChatClient && *mChatClient) (*mChatClient)->withholdDownload();
      keepUnstored(unstored, false, storeFailure("received messages could not be stored"));
    }
  }
  if (mStatisticsManager) mStatisticsManager->saveReceiveMsgStatisticsList(batch.pendingStore);
  batch.pendingStore.clear();
}

void XQChatManager::flush(int kind, Batch& batch) {
  if (kind == KIND_MESSAGE) {
    for (const auto& [conversationId, messages] : batch.messages) {
      if (!messages.empty()) {
        mNotifier->callbackReceievedMessages(messages, batch.roaming, false,
                                             batch.countedWithConversation.count(conversationId) > 0);
      }
    }
    batch.messages.clear();
    batch.countedWithConversation.clear();
  }
  if (batch.roaming) return;
  switch (kind) {
    case KIND_DELIVERY_ACK:
      for (const auto& [conversationId, messages] : batch.deliveryAcks) {
        mNotifier->callbackMessageDeliveryReceipts(messages);
      }
      batch.deliveryAcks.clear();
      break;
    case KIND_READ_ACK:
      for (const auto& [conversationId, messages] : batch.readAcks) mNotifier->callbackMessageHasReadReceipts(messages);
      for (const auto& [conversationId, acks] : batch.groupReadAcks) mNotifier->callbackGroupReadAckReceipts(acks);
      batch.readAcks.clear();
      batch.groupReadAcks.clear();
      break;
    case KIND_RECALL:
      if (!batch.recalls.empty()) mNotifier->callbackReceievedRecallMessages(batch.recalls);
      batch.recalls.clear();
      break;
    case KIND_CONVERSATION_ACK:
      for (const auto& [from, to] : batch.conversationAcks) callbackConversationHasReadReceipts(from, to);
      batch.conversationAcks.clear();
      break;
    case KIND_COMMAND:
      for (const auto& [conversationId, messages] : batch.commands) mNotifier->callbackReceievedCmdMessages(messages);
      if (mStatisticsManager && !batch.commands.empty()) mStatisticsManager->saveReceiveMsgStatisticsMap(batch.commands);
      batch.commands.clear();
      for (const auto& [conversationId, messages] : batch.privates) {
        mNotifier->callbackReceievedPrivateMessages(messages);
      }
      batch.privates.clear();
      break;
    default:
      break;
  }
}

}  // namespace tenvik
