// The server's answers to the metas the messaging manager tracks: the answer's status becomes
// one error code of the core's table (0 accepted); an accepted send takes the server's id and
// time, an accepted modification its edit record, a history page goes to the receive path; then
// the sender waiting on the meta id is woken.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQSemaphoreTracker.h"
#include "protocol/Message.h"
#include "protocol/SyncDL.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQChatManagerNotifier.h"
#include "src/chat/XQMessageRoute.h"
#include "src/chat/XQMessagePool.h"
#include "src/chat/XQReceivedMessageTranslator.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQMessageBody.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQMessageCollect.h"

namespace tenvik {

namespace {

// Refusals of status 1 that map to one code whatever the message.
struct FixedRefusal {
  const char* reason;
  int code;
  bool withDescription;
};

constexpr FixedRefusal kStatusOneRefusals[] = {
    {"group not found", 606, false},
    {"illegal chatroom tag", 500, false},
    {"exceed recall time limit", 504, false},
    {"message recall disabled", 505, false},
    {"group ack not open", 505, false},
    {"group ack msg permission denied", 603, false},
    {"the message has expired", 506, false},
    {"limit send group ack msg", 4, false},
    {"not in group or chatroom white list", 507, false},
    {"nonroster", 221, false},
    {"group is disabled", 607, false},
    {"roaming is not open", 505, false},
    {"Sorry, message does not exist", 500, true},
    {"Sorry, edit limit reached", 4, true},
    {"Sorry, You do not have permission", 210, true},
    {"Sorry, format is incorrect", 110, true},
    {"Sorry, edit is not available", 305, true},
    {"Sorry, edit fail", 511, true},
};

}  // namespace

void XQChatManager::handleSync(const protocol::SyncDL& download) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  const protocol::Status* status = download.status();
  if (!status) {
    XQLog::error() << "handleSync No status returned";
    return;
  }
  const std::string key = std::to_string(download.metaId());
  const std::string reason = status->reason();
  int code = 0;
  std::string description;
  bool hasDescription = false;
  switch (status->statusCode()) {
    case 0:
      if (download.isRoam()) {
        processRoamingSync(download);
        break;
      }
      if (auto message = findMessage(key)) {
        // An answer without a server id leaves the message its local id; its time and replaced
        // content are taken all the same. So does one whose server id another stored message
        // holds: that message keeps its row.
        std::string newId = download.serverId() != 0 ? std::to_string(download.serverId()) : std::string();
        if (download.serverTime() != 0) {
          auto edit = XQReceivedMessageTranslator::decodeBody(download.payloadJson());
          if (edit && !edit->operatorId().empty()) {
            XQLog::info() << "asyncModifyMessage success, operationCount: " << edit->operationCount();
            const auto bodies = message->bodies();
            if (!bodies.empty() && bodies.front()) {
              bodies.front()->setOperatorId(edit->operatorId());
              bodies.front()->setOperationCount(edit->operationCount());
              bodies.front()->setOperationTime(edit->operationTime());
            }
          } else {
            const std::string oldId = message->msgId();
            message->setTimestamp(static_cast<int64_t>(download.serverTime()));
            if (!newId.empty() && newId != oldId && idHeldByAnother(*message, newId)) {
              XQLog::error() << "server id " << newId << " of message " << oldId
                             << " is another stored message's; the message keeps its id";
              newId.clear();
            }
            // Content the server replaced is written first, so that the rename is the last write
            // of the row before the send's end.
            const auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
            if (configs && configs->useReplacedMessageContents) processReplaceContent(download, message);
            if (!newId.empty()) {
              // Beside a send's start and end and a logout's sweep: a send still on its way is
              // the one answered, and its row takes the server's id and the sent state in one
              // write, so a process that ends before the send's own end leaves it sent, not
              // cut off. A send that ended meanwhile keeps the state its sender heard.
              std::lock_guard<std::mutex> storing(mSendStoreMutex);
              const bool answered = message->status() == XQMessage::DELIVERING;
              if (mDatabase && !mDatabase->updateMessageId(oldId, newId, message->isThread(), answered)) {
                // The row keeps the local id for now; the send's final write renames it first.
                XQLog::error() << "store failed, message id " << oldId << " not renamed to " << newId;
                std::lock_guard<std::mutex> guard(mUnstoredMutex);
                mUnrenamed[newId] = oldId;
              }
              message->setMsgId(newId);
            }
            if (!newId.empty()) mNotifier->callbackMessageIdChanged(message->conversationId(), oldId, newId);
          }
        }
        if (!newId.empty()) XQMessageCollect::get_instance()->updateSendMsgId(key, newId);
      } else {
        XQLog::error() << "can't find message on sdk, metaId: " << download.metaId();
      }
      if (reason == "blocked by mod_antispam") {
        XQLog::error() << "message: " << key << " was blocked by anti-spam";
      }
      break;
    case 1:
      code = mapRefusal(download, key, description);
      hasDescription = !description.empty();
      break;
    case 15:
      code = 215;
      break;
    case 7:
      if (reason == "sensitive words" || reason == "blocked by mod_antispam") {
        code = 501;
      } else if (reason == "user is mute") {
        code = 219;
      } else if (reason == "traffic limit") {
        code = 509;
      } else if (reason == "Sorry, data is too large") {
        code = 510;
      } else {
        code = 303;
      }
      break;
    case 19:
      XQLog::error() << "message: " << key << ", sendMessageFail:  " << reason;
      code = 508;
      description = reason;
      hasDescription = true;
      break;
    default:
      XQLog::error() << "message: " << key << ", sendMessageFail:  reason:" << reason
                     << "code:" << status->statusCode();
      code = 303;
      break;
  }
  if (hasDescription) {
    mTracker->notify(key, code, description);
  } else {
    mTracker->notify(key, code);
  }
}

int XQChatManager::mapRefusal(const protocol::SyncDL& download, const std::string& key, std::string& description) {
  const std::string reason = download.status()->reason();
  if (reason == "blocked") {
    std::optional<XQMessage::XQChatType> chatType;
    if (auto message = findMessage(key)) {
      chatType = message->chatType();
    } else {
      // A refused recall: its meta id names no message, the recalled message's kind decides.
      std::lock_guard<std::mutex> guard(mPendingRecallsMutex);
      auto pending = mPendingRecalls.find(key);
      if (pending != mPendingRecalls.end()) chatType = pending->second;
    }
    if (!chatType) return 0;
    switch (*chatType) {
      case XQMessage::GROUP:
        return 603;
      case XQMessage::CHATROOM:
        return 703;
      default:
        return 210;
    }
  }
  if (reason == "not in group or chatroom") {
    auto message = findMessage(key);
    if (!message) {
      XQLog::error() << " findMessageFail ";
      return 602;
    }
    return message->chatType() == XQMessage::GROUP ? 602 : 702;
  }
  for (const auto& refusal : kStatusOneRefusals) {
    if (reason != refusal.reason) continue;
    if (reason == "illegal chatroom tag") XQLog::error() << "message chatroom priority is illegal";
    if (refusal.withDescription) {
      XQLog::error() << "message: " << key << ", modifyMessageFail:  " << reason;
      description = reason;
    }
    return refusal.code;
  }
  if (reason.find("limit directed users") != std::string::npos) return 4;
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(reason, document) || !document.root().IsObject()) return 303;
  const rapidjson::Value& root = document.root();
  int code = 303;
  std::string errorType;
  if (XQJsonReader::getString(root, "error_type", errorType)) code = errorType == "moderation" ? 1200 : 1299;
  XQJsonReader::getString(root, "error_code", description);
  return code;
}

void XQChatManager::processRoamingSync(const protocol::SyncDL& download) {
  const std::string conversationId = download.queue().name();
  if (conversationId.empty()) return;
  std::vector<std::unique_ptr<protocol::Message>> owned;
  std::vector<protocol::Message*> messages;
  for (int i = 0; i < download.metaSize(); ++i) {
    owned.push_back(std::make_unique<protocol::Message>(download.meta(i)));
    messages.push_back(owned.back().get());
  }
  if (!messages.empty()) handleMessageList(messages, true, conversationId);
  if (download.isLast()) {
    if (auto history = mPool->getRoamingMessageObjectWithConversationId(conversationId, true)) history->setLastPage(true);
  }
  if (download.nextKey() != 0) {
    if (auto history = mPool->getRoamingMessageObjectWithConversationId(conversationId, true)) {
      history->setRoamingKey(std::to_string(download.nextKey()));
    }
  }
}

void XQChatManager::processReplaceContent(const protocol::SyncDL& download, const std::shared_ptr<XQMessage>& message) {
  if (!message || download.metaSize() < 1) return;
  if (!XQReceivedMessageTranslator::getContentReplacedByMeta(download.metaJson())) return;
  protocol::Message carried(download.meta(0));
  auto replaced = mReceived->translateMessage(&carried);
  if (!replaced) return;
  // The server's own copy of the user's message: the last message of its thread overview is
  // stored as for any item of the user's, when it is a message of a thread of the message's group.
  const std::string groupDomain = mConfigManager ? mConfigManager->groupDomain() : std::string();
  mReceived->storeThreadOverview(*replaced, XQMessageRoute(carried, loginUser(), true, groupDomain));
  message->resetBodies(replaced->bodies());
  message->copyExts(replaced);
  message->setContentReplaced(true);
  if (mDatabase) mDatabase->updateMessage(message);
}

}  // namespace tenvik
