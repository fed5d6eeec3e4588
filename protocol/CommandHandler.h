#pragma once
// The frame parser's receiver of decoded records (implemented by the protocol client): one call
// per frame, after handleDebugString with the frame's debug text. Does nothing by default.
#include <string>

#include "protocol/ConnectionError.h"
#include "protocol/Notice.h"
#include "protocol/Provision.h"
#include "protocol/SyncDL.h"
#include "protocol/UnreadDL.h"

namespace tenvik::protocol {

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual void handleSync(const SyncDL& download) { (void)download; }
  virtual void handleUnread(const UnreadDL& answer) { (void)answer; }
  virtual void handleNotice(const Notice& notice) { (void)notice; }
  virtual void handleProvision(const Provision& answer) { (void)answer; }
  // A frame that could not be decoded (ConnIoError) or decrypted (ConnTransferEncryptionFailure).
  virtual void handleParseFailure(ConnectionError error) { (void)error; }
  // The debug text `text` of the frame about to be dispatched.
  virtual void handleDebugString(const std::string& text) { (void)text; }
};

}  // namespace tenvik::protocol
