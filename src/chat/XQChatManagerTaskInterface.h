#pragma once
// The operations of the messaging manager that its notifications and queued tasks call: the
// send itself, attachment downloads, acknowledgements and the automatic-download rule. The
// messaging manager implements it; the notifier and the task queues hold it without owning it.
#include <cstdint>
#include <memory>
#include <string>

namespace tenvik {

class XQError;
class XQMessage;

class XQChatManagerTaskInterface {
 public:
  enum AckType : int { READ = 0, DELIVERED = 1 };

  virtual ~XQChatManagerTaskInterface() = default;
  // Sends |message| on the calling message-queue thread and reports its outcome.
  virtual void asyncSendMessage(std::shared_ptr<XQMessage> message) = 0;
  // Fails |message|, a send that was accepted to wait for an earlier one but that no worker
  // could then take, as a send that could not be queued at all.
  virtual void failUnqueuedSend(std::shared_ptr<XQMessage> message) = 0;
  // Downloads the thumbnail (|thumbnail|) or the attachment of |message|, reporting progress
  // when |reportProgress|; |error| may be empty.
  virtual void downloadAttachments(std::shared_ptr<XQMessage> message, bool thumbnail, bool reportProgress,
                                   std::shared_ptr<XQError> error) = 0;
  // Fails |message|, a download the host asked for that was dropped because its login ended,
  // to |callback|, the completion the message held when the download was asked for, only (the
  // listeners may by then be the next login's, and a later ask may have set another completion).
  virtual void failDroppedDownload(std::shared_ptr<XQMessage> message, std::shared_ptr<XQCallback> callback) = 0;
  // Sends the acknowledgement |ackType| of |message| (a group one with |group| and |content|);
  // false when it refuses or cannot send.
  virtual bool sendMessageAck(std::shared_ptr<XQMessage> message, int ackType, bool group,
                              const std::string& content) = 0;
  // Sends the read acknowledgement of |message|'s whole conversation.
  virtual void sendMessageAckForConversation(std::shared_ptr<XQMessage> message) = 0;
  // Whether the thumbnail of |message| downloads by itself.
  virtual bool isAutoDownloadMessage(std::shared_ptr<XQMessage> message) = 0;
  // Downloads the thumbnails of |message| that nobody asked for (on arrival), telling the
  // callback and listeners when |notify|; the messaging manager holds such downloads to its
  // free-space floor.
  virtual void autoDownloadThumbnails(const std::shared_ptr<XQMessage>& message, bool notify) {
    downloadAttachments(message, true, notify, nullptr);
  }
  // A queued download of |message|: as downloadAttachments (with |notify| for reportProgress) or,
  // with |unasked|, as autoDownloadThumbnails, for the login whose count was |login| when it was
  // queued; once that login is no longer in place (also when the same user's next one is) it
  // ends as after a logout.
  virtual void downloadQueued(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify, bool unasked,
                              uint64_t login) = 0;
};

}  // namespace tenvik
