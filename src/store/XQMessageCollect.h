#pragma once
// The process-wide collector of message sizes while messages are on their way: how many bytes a
// message took on the wire and which of its attachment files were uploaded. Messaging and the
// protocol client feed it; the message statistics manager turns its entries into statistics
// rows. Nothing is kept while statistics are off. Every operation holds the collector's lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/XQMap.h"
#include "protocol/MessageSizeCollector.h"

namespace tenvik {

class XQConfigManager;

class XQMessageCollect : public protocol::MessageSizeCollector {
 public:
  // Upload marks of a sent message, added up: the attachment file, the thumbnail.
  static constexpr int kAttachmentUploaded = 1;
  static constexpr int kThumbnailUploaded = 2;

  // The one collector, made on first use and destroyed at process exit.
  static XQMessageCollect* get_instance();

  ~XQMessageCollect() override;
  XQMessageCollect(const XQMessageCollect&) = delete;
  XQMessageCollect& operator=(const XQMessageCollect&) = delete;

  // Where the statistics switch is read from (null: statistics off). The collector only watches
  // the configuration: it lives until the process exits and must not keep a client's parts (and
  // the threads they own) alive past the client, into the teardown of static objects.
  void setConfigManager(const std::shared_ptr<XQConfigManager>& configManager);
  // Whether statistics are on.
  bool enableMessageStatistics();
  // Sets the wire size of |msgId| to |size| bytes.
  void insertMessage(const std::string& msgId, int64_t size);
  // Sets the wire size of |msgId| to the length of |data| (nothing for empty data); with
  // |onlyKnown| only for a message that has an entry already.
  void setMsgSize(const std::string& msgId, const std::string& data, bool onlyKnown) override;
  // The same with the size of the data alone, for a caller that does not hold the bytes.
  void setMsgByteSize(const std::string& msgId, size_t size, bool onlyKnown);
  // The wire size of |msgId|; 0 when unknown or while statistics are off.
  int64_t getMsgSize(const std::string& msgId);
  // Sets, reads or adds to the upload marks of |msgId| (0 when unknown or off).
  void setAttachmentUploadType(const std::string& msgId, int marks);
  int getAttachmentUploadType(const std::string& msgId);
  void updateAttachmentUploadType(const std::string& msgId, int marks);
  // Moves the entries of a sent message from its local id to the server's id.
  void updateSendMsgId(const std::string& oldId, const std::string& newId);
  // Forgets |msgId|.
  void erase(const std::string& msgId);
  // Forgets every message.
  void clear();

 private:
  XQMessageCollect() = default;

  std::recursive_mutex mMutex;
  XQMap<std::string, int64_t> mMsgSizes;
  XQMap<std::string, int> mAttachmentUploadTypes;
  std::weak_ptr<XQConfigManager> mConfigManager;
};

}  // namespace tenvik
