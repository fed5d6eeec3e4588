#pragma once
// What the REST history query calls of the chat manager: the merge of a server copy's receipts
// with the stored copy, the receiving side's tests of a message, and the thumbnail download.
// The chat manager implements it; tests give their own.
#include <memory>

#include "foundation/XQError.h"
#include "src/message/XQMessage.h"

namespace tenvik {

class XQHistoryChatManagerInterface {
 public:
  virtual ~XQHistoryChatManagerInterface() = default;

  // Merges the read and delivery receipts of the server copy |message| with the stored copy of
  // the same id, writing the stored copy when it gained one. False, merging nothing, when the
  // stored message of that id is of another conversation: the copy is not to be taken.
  virtual bool handleRoamMessageAck(const std::shared_ptr<XQMessage>& message) = 0;
  // Whether the thumbnail of the received |message| is fetched without being asked for.
  virtual bool isAutoDownloadMessage(const std::shared_ptr<XQMessage>& message) = 0;
  // Whether any body of |message| is a command body.
  virtual bool isCommandMessage(const std::shared_ptr<XQMessage>& message) = 0;
  // Downloads the attachments of |message| (its thumbnails with |thumbnail|), blocking; |notify|
  // tells the callback and listeners; |error| (may be null) gets the outcome.
  virtual void downloadAttachments(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify,
                                   const std::shared_ptr<XQError>& error) = 0;
  // Downloads the thumbnails of |message| that nobody asked for (with a history page),
  // telling the callback and listeners when |notify|; the chat manager holds such downloads
  // to its free-space floor.
  virtual void autoDownloadThumbnails(const std::shared_ptr<XQMessage>& message, bool notify) {
    downloadAttachments(message, true, notify, nullptr);
  }
};

}  // namespace tenvik
