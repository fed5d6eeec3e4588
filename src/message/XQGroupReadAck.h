#pragma once
// One group read acknowledgement: a member's receipt for one group message, with the content the
// member attached, the message's read count and the time. Messaging makes it for each receipt
// that arrives or that a receipt list from the server holds; the API's bridge and chat manager
// turn it into the public receipt.
#include <cstdint>
#include <memory>
#include <string>

namespace tenvik {

class XQMessage;

class XQGroupReadAck {
 public:
  std::string metaId;                 // the acknowledgement's own id
  std::shared_ptr<XQMessage> message;  // the message read; null when it is not stored
  std::string from;                   // the member who read it
  std::string content;                // the acknowledgement content
  int count = 0;                      // the message's read count
  int64_t timestamp = 0;              // ms since 1970
};

}  // namespace tenvik
