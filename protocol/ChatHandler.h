#pragma once
// The messaging manager's view of received chat traffic: message batches, group read
// acknowledgements and pin notices. Every operation does nothing by default.
#include <string>
#include <vector>

namespace tenvik::protocol {

class Message;

class ChatHandler {
 public:
  virtual ~ChatHandler() = default;
  // A batch `messages` of one download (owned by the caller, valid during the call); the
  // protocol client passes `isRoaming` false and an empty `conversationId`.
  virtual void handleMessageList(const std::vector<Message*>& messages, bool isRoaming,
                                 std::string conversationId) {
    (void)messages;
    (void)isRoaming;
    (void)conversationId;
  }
  // The location text `ack` of an INFORMATION statistics meta: a group read acknowledgement.
  virtual void handleGroupReadAckStr(std::string ack) { (void)ack; }
  // The data text `data` of a pin or unpin notice.
  virtual void handlePinMessage(std::string data) { (void)data; }
};

}  // namespace tenvik::protocol
