#pragma once
// The abstract base of the nine message body kinds. A message holds its bodies by shared
// pointer; the API layer, messaging and the message JSON reader make and fill them. Every body
// owns one JSON codec of its own kind. Bodies take no lock of their own.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/XQBaseObject.h"
#include "src/message/XQMessageBodyPrivate.h"

namespace tenvik {

class XQMessageBody : public XQBaseObject {
 public:
  enum XQMessageBodyType : int {
    TEXT = 0,
    IMAGE = 1,
    VIDEO = 2,
    LOCATION = 3,
    VOICE = 4,
    FILE = 5,
    COMMAND = 6,
    CUSTOM = 7,
    COMBINE = 8,
  };

  // The "type" word of |type| in a body object ("txt" for an unknown value).
  static const char* typeName(XQMessageBodyType type);

  ~XQMessageBody() override;
  XQMessageBody(const XQMessageBody&) = delete;
  XQMessageBody& operator=(const XQMessageBody&) = delete;

  // The body's kind, fixed when it was made.
  XQMessageBodyType type() const { return mType; }
  // The user who last edited the message content.
  std::string operatorId() const { return mOperatorId; }
  // Replaces the last editor with |id|.
  void setOperatorId(std::string id) { mOperatorId = std::move(id); }
  // The server's time stamp of the last edit.
  unsigned long long operationTime() const { return mOperationTime; }
  // Replaces the time stamp of the last edit with |time|.
  void setOperationTime(unsigned long long time) { mOperationTime = time; }
  // The number of edits so far.
  unsigned long long operationCount() const { return mOperationCount; }
  // Replaces the number of edits with |count|.
  void setOperationCount(unsigned long long count) { mOperationCount = count; }

  // The body's content text: what the local store keeps beside the message and searches.
  virtual std::string getContent();
  // Keeps the base abstract: only the kinds can be made.
  virtual void dummy() const = 0;

  // The body's JSON codec, of the body's own kind; never null.
  XQMessageBodyPrivate& codec() const { return *mPrivate; }

 protected:
  // Makes the base of a body of kind |type|; the kind's constructor then sets its codec.
  explicit XQMessageBody(XQMessageBodyType type) : mType(type) {}

  std::unique_ptr<XQMessageBodyPrivate> mPrivate;

 private:
  XQMessageBodyType mType;
  std::string mOperatorId;
  unsigned long long mOperationTime = 0;
  unsigned long long mOperationCount = 0;
};

}  // namespace tenvik
