#pragma once
// The private part of a message: makes message ids and writes the message's sender and receiver
// into its JSON object. Owned by its XQMessage; the message JSON writer calls encode.
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/XQJsonWriter.h"

namespace tenvik {

class XQMessage;

namespace test {
class XQMessagePrivatePeer;
}

class XQMessagePrivate {
 public:
  // Makes the private part of |message|, which owns it.
  explicit XQMessagePrivate(XQMessage* message) : mMessage(message) {}
  virtual ~XQMessagePrivate() = default;
  XQMessagePrivate(const XQMessagePrivate&) = delete;
  XQMessagePrivate& operator=(const XQMessagePrivate&) = delete;

  // A new message id: the millisecond time stamp followed by three digits of sequence and one
  // random digit, in decimal. Ids are unique in the process and each is greater than every id
  // made before it, on any thread: more than a thousand ids in one millisecond, or a clock that
  // steps back, borrow the following milliseconds instead of repeating an id.
  static std::string generateMessageId();

  // Writes the members "from" and "to" of the message's JSON object on |writer|; it opens and
  // closes nothing.
  virtual void encode(XQJsonWriter& writer);

 private:
  friend class test::XQMessagePrivatePeer;

  // The last id made, without its random digit (milliseconds × 1000 + sequence).
  static std::atomic<int64_t> sLastSequence;

  XQMessage* mMessage;  // not owned: the message owns this part
};

}  // namespace tenvik
