#pragma once
// Combined messages: the check before one is sent (its list of 1 to 300 succeeded messages, its
// nesting level of at most 10) with the packing of the listed messages into one local file, and
// the reading of such a file back into messages whose attachments are placed in a folder of the
// combined message. The chat manager owns one and calls it from sendMessage and from
// downloadCombineMessages; every operation runs on the caller's thread and holds no lock.
//
// The packed file: "cm", then per message a 4-byte big-endian length and that many bytes of one
// serialised protocol meta, then one check byte, the XOR of every byte at an odd offset counted
// from the first byte after "cm".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQError.h"
#include "src/message/XQMessage.h"

namespace tenvik {

class XQCombineMessageChatManagerInterface;
class XQConfigManager;
class XQOutgoingMessageTranslator;
class XQReceivedMessageTranslator;

class XQCombineMessageHelper {
 public:
  using MessageList = std::vector<std::shared_ptr<XQMessage>>;

  // The most messages one combined message lists.
  static constexpr size_t kMaxCombinedMessages = 300;
  // A combined message nested this deep may not be combined again.
  static constexpr int kMaxNestLevel = 10;

  // A helper reading the user, app key, group domain (taken now) and folders of |configManager|,
  // packing with |outgoing|, unpacking with |received| and calling the chat manager |chatManager|
  // (not owned; it outlives the helper).
  XQCombineMessageHelper(std::shared_ptr<XQConfigManager> configManager,
                         std::shared_ptr<XQOutgoingMessageTranslator> outgoing,
                         std::shared_ptr<XQReceivedMessageTranslator> received,
                         XQCombineMessageChatManagerInterface* chatManager);
  XQCombineMessageHelper(const XQCombineMessageHelper&) = delete;
  XQCombineMessageHelper& operator=(const XQCombineMessageHelper&) = delete;

  // Whether some body of |message| is a combined-messages body.
  static bool isCombineMessage(const std::shared_ptr<XQMessage>& message);

  // Checks the combined bodies of the outgoing |message| and packs each body's messages into its
  // local file; |error| gets 0 or the reason (110, 402, 500).
  void checkAndTransformCombineMessage(const std::shared_ptr<XQMessage>& message,
                                       const std::shared_ptr<XQError>& error) const;
  // Writes the packed file of |messages| at |path| (created or emptied); false when it cannot be
  // written.
  bool createCombineMessageFile(const std::string& path, const MessageList& messages) const;
  // The messages of the combined |message|, read from its packed file (downloaded first when it
  // is missing or unreadable); empty on failure, with |error| telling why (110, 401, 403, 500).
  // Blocks during a download.
  MessageList downloadCombineMessages(const std::shared_ptr<XQMessage>& message,
                                      const std::shared_ptr<XQError>& error) const;
  // The messages of the packed file at |path|, placed under |message|'s folder; empty with 401
  // when the file holds none.
  MessageList parseCombineMessageLocalPath(const std::shared_ptr<XQMessage>& message, const std::string& path,
                                           const std::shared_ptr<XQError>& error) const;
  // The messages of the packed file at |path|; empty when it is missing, not a packed file or
  // fails its check byte. A file cut off right after a record gives the records read so far.
  MessageList readCombineMessageFile(const std::string& path) const;
  // Marks |messages| as unpacked from |message| and gives their attachments local paths in the
  // folder of |message|. A name that would not stay inside that folder gets no path.
  void updateCombineMessagesLocalPath(const std::shared_ptr<XQMessage>& message, const MessageList& messages) const;

 private:
  // The record bytes of |message|: the serialised protocol meta that carries it.
  std::string recordOf(XQMessage& message) const;
  // The relative folder name user/conversation/message of |message|.
  std::string defaultCommonFolder(const XQMessage& message) const;

  std::shared_ptr<XQConfigManager> mConfigManager;
  std::shared_ptr<XQOutgoingMessageTranslator> mOutgoing;
  std::shared_ptr<XQReceivedMessageTranslator> mReceived;
  XQCombineMessageChatManagerInterface* mChatManager;
  std::string mGroupDomain;
};

}  // namespace tenvik
