/*
 * Packs the messages a combined message lists into one local file before sending, and turns such a
 * file back into messages whose attachments have local paths. On sending,
 * checkAndTransformCombineMessage looks up the listed messages, works out the nesting level and
 * has createCombineMessageFile write one record per message. On receiving, downloadCombineMessages
 * parses a usable local copy or fetches the file first, then assigns the paths. Writer and reader
 * share the header, the length width and the check byte, so a format change has to be made on both
 * sides. Results travel in the message bodies, the returned list and an optional error object.
 */
#include "src/chat/XQCombineMessageHelper.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <utility>

#include "foundation/XQConstants.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQTimeUtil.h"
#include "protocol/JID.h"
#include "protocol/Message.h"
#include "src/chat/XQCombineMessageChatManagerInterface.h"
#include "src/chat/XQJidUtil.h"
#include "src/chat/XQOutgoingMessageTranslator.h"
#include "src/chat/XQReceivedMessageTranslator.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQVideoMessageBody.h"

namespace tenvik {
namespace {

constexpr char kThumbnailPrefix[] = "thumb_";
// Must equal the length of ATTR_COMBINE_FILE_HEADER: the writer emits this many bytes of it, while
// the reader compares the bytes it read with the whole constant.
constexpr size_t kHeaderLength = 2;
// The shifts that build and read a length are spelled out for four bytes, so changing this number
// alone is not enough.
constexpr size_t kLengthBytes = 4;

// Whether |name| names one entry inside a folder: not empty, not "." or "..", and without a
// path separator or a zero byte that would lead out of the folder or cut the path short.
bool isPlainName(const std::string& name) {
  // The explicit length 3 keeps the zero byte in the searched set; built from the literal alone,
  // the string would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Whether |folder| is a relative path of plain names joined by "/".
bool isPlainRelativeFolder(const std::string& folder) {
  size_t start = 0;
  while (true) {
    const size_t slash = folder.find('/', start);
    // An empty part is not a plain name, so "", "/a", "a//b" and "a/" all fail here, which also
    // rules out absolute paths. "a/b" passes as "a", then "b".
    if (!isPlainName(folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start))) {
      return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The display name's extension: from its last dot (included) to its end; empty without a dot.
std::string extensionOf(const std::string& displayName) {
  // "x.tar.gz" gives ".gz". The result may still hold a separator, as "a.b/c" gives ".b/c", so the
  // joined name has to be checked again before use.
  const size_t dot = displayName.rfind('.');
  return dot == std::string::npos ? std::string() : displayName.substr(dot);
}

// Running XOR of the bytes at odd offsets of the packed file, offsets counted after the header.
class CheckByte {
 public:
  // The offset carries over between calls, so how the bytes are split into chunks does not matter:
  // 01 02 03 04 gives 02 ^ 04 = 06 in one call or in two.
  void add(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      if (((mOffset + i) & 1U) != 0) mValue ^= static_cast<uint8_t>(data[i]);
    }
    mOffset += length;
  }
  uint8_t value() const { return mValue; }

 private:
  uint64_t mOffset = 0;
  uint8_t mValue = 0;
};

// Callers may pass no error object; the outcome is then dropped, so code that needs it must keep
// an error of its own.
void setError(const std::shared_ptr<XQError>& error, int code, const std::string& description = std::string()) {
  if (error) error->setErrorCode(code, description);
}

}  // namespace

// The group domain is read from the member, not from the moved-from parameter, which relies on
// mConfigManager being declared before mGroupDomain.
XQCombineMessageHelper::XQCombineMessageHelper(std::shared_ptr<XQConfigManager> configManager,
                                               std::shared_ptr<XQOutgoingMessageTranslator> outgoing,
                                               std::shared_ptr<XQReceivedMessageTranslator> received,
                                               XQCombineMessageChatManagerInterface* chatManager)
    : mConfigManager(std::move(configManager)),
      mOutgoing(std::move(outgoing)),
      mReceived(std::move(received)),
      mChatManager(chatManager),
      mGroupDomain(mConfigManager ? mConfigManager->groupDomain() : std::string(DEFAULT_GROUPDOMAIN)) {}

bool XQCombineMessageHelper::isCombineMessage(const std::shared_ptr<XQMessage>& message) {
  if (!message) return false;
  for (const std::shared_ptr<XQMessageBody>& body : message->bodies()) {
    if (body && body->type() == XQMessageBody::COMBINE) return true;
  }
  return false;
}

// Stops at the first failure without undoing what was already set on the message. A message with
// bodies but no combined one passes unchanged with EM_NO_ERROR.
void XQCombineMessageHelper::checkAndTransformCombineMessage(const std::shared_ptr<XQMessage>& message,
                                                             const std::shared_ptr<XQError>& error) const {
  setError(error, XQError::EM_NO_ERROR);
  if (!message || message->bodies().empty()) {
    setError(error, XQError::MESSAGE_INVALID, "Message or body cannot be null.");
    return;
  }
  for (const std::shared_ptr<XQMessageBody>& body : message->bodies()) {
    if (!body || body->type() != XQMessageBody::COMBINE) continue;
    auto& combine = static_cast<XQCombineMessageBody&>(*body);
    const std::vector<std::string> ids = combine.messageList();
    if (ids.empty() || ids.size() > kMaxCombinedMessages) {
      setError(error, XQError::INVALID_PARAM, "The count of combined messages must be between 1 and 300.");
      return;
    }
    // The deepest level among the listed messages, 0 when none is combined. Listing messages of
    // levels 3 and 5 gives 5 here and 6 for this body.
    int level = 0;
    MessageList packed;
    for (const std::string& id : ids) {
      // Without a chat manager each id counts as unknown. One unusable entry refuses the whole
      // message, so a packed file is not built from part of the list.
      std::shared_ptr<XQMessage> listed = mChatManager != nullptr ? mChatManager->getMessage(id) : nullptr;
      if (!listed || listed->status() != XQMessage::SUCCEEDED) {
        setError(error, XQError::INVALID_PARAM,
                 "One or more messages in the message list are not found or the sending status is not successful.");
        return;
      }
      for (const std::shared_ptr<XQMessageBody>& inner : listed->bodies()) {
        if (inner && inner->type() == XQMessageBody::COMBINE) {
          level = std::max(level, static_cast<const XQCombineMessageBody&>(*inner).nestedLevel());
        }
      }
      packed.push_back(std::move(listed));
    }
    // A deepest level of 9 still passes and makes this body level 10; a listed message already at
    // 10 is refused.
    if (level >= kMaxNestLevel) {
      setError(error, XQError::MESSAGE_INVALID, "The nesting level of a combined message cannot exceed 10 levels.");
      return;
    }
    combine.setNestLevel(level + 1);
    const std::shared_ptr<XQPathUtil> paths = mConfigManager ? mConfigManager->getPathUtil() : nullptr;
    const std::string user =
        mConfigManager ? static_cast<const XQConfigManager&>(*mConfigManager).userName() : std::string();
    // No folder for an id that is not a plain name: the file would land outside the user's folder.
    const std::string folder =
        paths && XQPathUtil::isPlainName(message->msgId())
            ? paths->userAttachmentsPathForConversation(user, message->conversationId())
            : std::string();
    const std::string path = folder.empty() ? std::string() : folder + "/" + message->msgId();
    if (path.empty() || !createCombineMessageFile(path, packed)) {
      XQLog::error() << "createCombineMessageFile: Failed to generate the attachment. msgId: " << message->msgId();
      setError(error, XQError::FILE_UPLOAD_FAILED, "Failed to generate the attachment.");
      return;
    }
    // Set only once the file is complete, so a failed packing leaves the body's file fields as
    // they were. The display name becomes the message id, the last part of the path.
    combine.setLocalPath(path);
    combine.setFileLength(XQPathUtil::fileSize(path));
    combine.setDisplayName(XQPathUtil::lastPathComponent(path));
    combine.setDownloadStatus(XQFileMessageBody::SUCCEEDED);
    XQLog::info() << "createCombineMessageFile local path: " << path;
  }
}

std::string XQCombineMessageHelper::recordOf(XQMessage& message) const {
  const std::string appKey = mConfigManager ? mConfigManager->appKey() : std::string();
  // Only chats other than single ones resolve the receiver against the group domain.
  const std::string domain = message.chatType() == XQMessage::SINGLE ? std::string() : mGroupDomain;
  const protocol::JID receiver = XQJidUtil::jidFromFullString(message.to(), appKey, domain);
  protocol::Message record(receiver, nullptr, static_cast<uint64_t>(XQTimeUtil::intTimestamp(message.msgId())));
  if (mOutgoing) mOutgoing->translateMessage(message, record, std::string(), false);
  // Set after the translation, so the record carries the message's own time whatever the
  // translator put there.
  record.setTimestamp(static_cast<uint64_t>(message.timestamp()));
  return record.serialize2String();
}

bool XQCombineMessageHelper::createCombineMessageFile(const std::string& path, const MessageList& messages) const {
  if (!XQPathUtil::preparePrivateFile(path)) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(ATTR_COMBINE_FILE_HEADER, kHeaderLength);
  // Started after the header is written, so offset 0 is the first byte of the first length.
  CheckByte check;
  for (const std::shared_ptr<XQMessage>& message : messages) {
    if (!message) continue;
    const std::string record = recordOf(*message);
    const auto length = static_cast<uint32_t>(record.size());
    // Most significant byte first, each cast keeping the low eight bits: a record of 300 bytes
    // gets 00 00 01 2C.
    const std::array<char, kLengthBytes> prefix = {
        static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
        static_cast<char>(length)};
    out.write(prefix.data(), prefix.size());
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
    // Added in the order written, length included. A single record "AB" gives 00 00 00 02 41 42;
    // the odd offsets hold 00, 02 and 42, so the check byte is 40 (hex).
    check.add(prefix.data(), prefix.size());
    check.add(record.data(), record.size());
  }
  const char last = static_cast<char>(check.value());
  out.write(&last, 1);
  // Closing flushes the buffer, so a late failure such as a full disk shows in the test below,
  // along with any earlier failed write.
  out.close();
  return !out.fail();
}

XQCombineMessageHelper::MessageList XQCombineMessageHelper::readCombineMessageFile(const std::string& path) const {
  MessageList list;
  if (path.empty()) return list;
  std::ifstream in(path, std::ios::binary);
  if (!in) return list;
  // The size is taken up front to bound each record length against what is left of the file.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  std::array<char, kHeaderLength> header{};
  in.read(header.data(), header.size());
  if (in.gcount() != static_cast<std::streamsize>(kHeaderLength) ||
      std::string(header.data(), header.size()) != ATTR_COMBINE_FILE_HEADER) {
    XQLog::error() << "readCombineMessageFile: it is not a combine file.";
    return list;
  }
  CheckByte check;
  std::string record;
  while (true) {
    std::array<char, kLengthBytes> prefix{};
    in.read(prefix.data(), prefix.size());
    const std::streamsize got = in.gcount();
    // A record needs at least its four length bytes, so a single remaining byte can only be the
    // check byte. With a mismatch, the messages already unpacked are dropped too.
    if (got == 1) {
      if (static_cast<uint8_t>(prefix[0]) == check.value()) {
        XQLog::debug() << "readCombineMessageFile: check success";
      } else {
        XQLog::error() << "readCombineMessageFile: check result failed.";
        list.clear();
      }
      break;
    }
    // Each byte goes through uint8_t first: where char is signed, C8 would otherwise widen to
    // FFFFFFC8 and spoil the other bytes.
    const uint32_t length = got == static_cast<std::streamsize>(kLengthBytes)
                                ? (static_cast<uint32_t>(static_cast<uint8_t>(prefix[0])) << 24) |
                                      (static_cast<uint32_t>(static_cast<uint8_t>(prefix[1])) << 16) |
                                      (static_cast<uint32_t>(static_cast<uint8_t>(prefix[2])) << 8) |
                                      static_cast<uint32_t>(static_cast<uint8_t>(prefix[3]))
                                : 0;
    // Reached with 0, 2 or 3 bytes left, and also by a stored length of zero.
    if (length == 0) {
      // The file ends anywhere but on its check byte: cut short or damaged, so nothing in it can
      // be trusted (a download is fetched again).
      XQLog::error() << "readCombineMessageFile: no record length where one was expected, read " << got
                     << " bytes; the file is damaged";
      list.clear();
      break;
    }
    check.add(prefix.data(), prefix.size());
    // A length beyond the end of the file cannot be read whole: refuse it before making room.
    const std::streamoff position = in.tellg();
    // The length is compared with the bytes left, so no sum can overflow. A record reaching the
    // very end passes here, but the next read then gets 0 bytes and the list is cleared for want
    // of a check byte.
    if (position < 0 || static_cast<std::streamoff>(length) > size - position) {
      XQLog::error() << "readCombineMessageFile: record of " << length << " bytes is longer than the file";
      list.clear();
      break;
    }
    record.resize(length);
    in.read(record.data(), length);
    if (in.gcount() != static_cast<std::streamsize>(length)) {
      XQLog::error() << "readCombineMessageFile: record cut short";
      list.clear();
      break;
    }
    check.add(record.data(), record.size());
    const protocol::Message message(record);
    // A record the translator gives nothing for is skipped while the rest is kept, so the list may
    // be shorter than the number of records.
    if (std::shared_ptr<XQMessage> converted = mReceived ? mReceived->translateMessage(&message) : nullptr) {
      list.push_back(std::move(converted));
    }
  }
  return list;
}

XQCombineMessageHelper::MessageList XQCombineMessageHelper::parseCombineMessageLocalPath(
    const std::shared_ptr<XQMessage>& message, const std::string& path, const std::shared_ptr<XQError>& error) const {
  MessageList list = readCombineMessageFile(path);
  // A well-formed file without records ends up here as well, so success means at least one
  // message.
  if (list.empty()) {
    setError(error, XQError::FILE_INVALID, "Parse combine local path failed");
    return list;
  }
  updateCombineMessagesLocalPath(message, list);
  setError(error, XQError::EM_NO_ERROR);
  return list;
}

// The parts are joined unchecked; isPlainRelativeFolder later refuses the result if, say, the user
// name is empty.
std::string XQCombineMessageHelper::defaultCommonFolder(const XQMessage& message) const {
  const std::string user =
      mConfigManager ? static_cast<const XQConfigManager&>(*mConfigManager).userName() : std::string();
  return user + "/" + message.conversationId() + "/" + message.msgId();
}

void XQCombineMessageHelper::updateCombineMessagesLocalPath(const std::shared_ptr<XQMessage>& message,
                                                            const MessageList& messages) const {
  if (!message) return;
  std::string folderName;
  const XQMessage::BodyList bodies = message->bodies();
  // Only the first body is asked for a folder; otherwise the default one is used.
  if (!bodies.empty() && bodies.front() && bodies.front()->type() == XQMessageBody::COMBINE) {
    folderName = static_cast<const XQCombineMessageBody&>(*bodies.front()).commonFolder();
  }
  if (folderName.empty()) folderName = defaultCommonFolder(*message);
  std::string folder;
  const std::shared_ptr<XQPathUtil> paths = mConfigManager ? mConfigManager->getPathUtil() : nullptr;
  // When the name is refused, the folder stays empty and inFolder gives empty paths, yet the
  // messages are still marked as unpacked.
  if (paths && isPlainRelativeFolder(folderName)) {
    folder = paths->userAttachmentsPathForCombine(folderName);
  } else {
    XQLog::error() << "updateCombineMessagesLocalPath: no folder for " << folderName;
  }
  // Every name below comes from the sender of the combined message: one that would not stay one
  // entry of the folder gives an empty path, never one outside it.
  const auto inFolder = [&folder](const std::string& name) {
    return !folder.empty() && isPlainName(name) ? folder + "/" + name : std::string();
  };
  for (const std::shared_ptr<XQMessage>& unpacked : messages) {
    if (!unpacked) continue;
    unpacked->setFromCombineMsg(true);
    for (const std::shared_ptr<XQMessageBody>& body : unpacked->bodies()) {
      if (!body) continue;
      const XQMessageBody::XQMessageBodyType type = body->type();
      if (type == XQMessageBody::COMBINE) {
        auto& combine = static_cast<XQCombineMessageBody&>(*body);
        combine.setLocalPath(inFolder(unpacked->msgId()));
        // A nested combined message without a folder inherits this one, so its own attachments
        // land in the same place when it is opened later.
        if (combine.commonFolder().empty()) combine.setCommonFolder(folderName);
        continue;
      }
      // Also guards the cast below, which holds only for bodies that carry a file.
      if (type != XQMessageBody::IMAGE && type != XQMessageBody::VIDEO && type != XQMessageBody::VOICE &&
          type != XQMessageBody::FILE) {
        continue;
      }
      auto& file = static_cast<XQFileMessageBody&>(*body);
      const std::string name = XQPathUtil::lastPathComponent(file.remotePath());
      // The name is tested before the extension is added: an empty name with ".jpg" would
      // otherwise pass as the plain name ".jpg". inFolder then tests the joined name.
      file.setLocalPath(isPlainName(name) ? inFolder(name + extensionOf(file.displayName())) : std::string());
      if (type != XQMessageBody::IMAGE && type != XQMessageBody::VIDEO) continue;
      const std::string thumbnailUrl = type == XQMessageBody::IMAGE
                                           ? static_cast<XQImageMessageBody&>(file).thumbnailRemotePath()
                                           : static_cast<XQVideoMessageBody&>(file).thumbnailRemotePath();
      std::string thumbnailName = XQPathUtil::lastPathComponent(thumbnailUrl);
      // Keeps the thumbnail apart from the file itself: with no dot in the display name, both
      // would otherwise get the same path.
      if (thumbnailName == name) thumbnailName = kThumbnailPrefix + thumbnailName;
      if (type == XQMessageBody::IMAGE) {
        static_cast<XQImageMessageBody&>(file).setThumbnailLocalPath(inFolder(thumbnailName));
      } else if (!thumbnailName.empty()) {
        static_cast<XQVideoMessageBody&>(file).setThumbnailLocalPath(inFolder(thumbnailName));
      }
    }
  }
}

XQCombineMessageHelper::MessageList XQCombineMessageHelper::downloadCombineMessages(
    const std::shared_ptr<XQMessage>& message, const std::shared_ptr<XQError>& error) const {
  MessageList result;
  const std::string loginUser = mConfigManager ? mConfigManager->userName() : std::string();
  if (mChatManager == nullptr || !mChatManager->isLoginUser(loginUser)) return result;
  if (!message) {
    setError(error, XQError::INVALID_PARAM);
    return result;
  }
  if (!isCombineMessage(message)) {
    setError(error, XQError::MESSAGE_INVALID);
    return result;
  }
  for (const std::shared_ptr<XQMessageBody>& body : message->bodies()) {
    if (!body || body->type() != XQMessageBody::COMBINE) continue;
    auto& combine = static_cast<XQCombineMessageBody&>(*body);
    // Has to precede the parsing, which reads the folder from the message and hands it on to
    // nested combined messages.
    if (combine.commonFolder().empty()) combine.setCommonFolder(defaultCommonFolder(*message));

    setError(error, XQError::FILE_DOWNLOAD_FAILED);
    if (XQPathUtil::isFileExist(combine.localPath())) {
      // A separate object, because the caller's error may be null and the result decides whether a
      // download is needed.
      auto outcome = std::make_shared<XQError>();
      MessageList list = parseCombineMessageLocalPath(message, combine.localPath(), outcome);
      if (error) *error = *outcome;
      if (outcome->mErrorCode == XQError::EM_NO_ERROR) {
        result = std::move(list);
        continue;
      }
    }
    // Reached when the local file is missing or did not parse. It asks for the full attachments,
    // not the thumbnails, with notification on.
    mChatManager->downloadAttachments(message, false, true, error);
    // The body's own status decides here, which works even when the caller passed no error object.
    if (combine.downloadStatus() != XQFileMessageBody::SUCCEEDED) {
      setError(error, XQError::FILE_DOWNLOAD_FAILED);
      continue;
    }
    // Stands as the outcome if the download reports success but no file is found at the local
    // path.
    setError(error, XQError::FILE_DOWNLOAD_FAILED);
    if (XQPathUtil::isFileExist(combine.localPath())) {
      auto outcome = std::make_shared<XQError>();
      MessageList list = parseCombineMessageLocalPath(message, combine.localPath(), outcome);
      if (error) *error = *outcome;
      if (outcome->mErrorCode == XQError::EM_NO_ERROR) result = std::move(list);
    }
  }
  return result;
}

}  // namespace tenvik
