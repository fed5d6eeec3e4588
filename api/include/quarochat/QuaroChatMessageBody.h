#pragma once
// The base of the nine public message bodies. A body wraps one core body by shared pointer and
// reads and writes it at the moment of every call; a message carries one body, and the message
// wrapper picks the body class from the core body's kind.
#include <cstdint>
#include <memory>
#include <string>

namespace quarochat {

// The public body kinds: the core body kind plus one.
enum class QuaroChatMessageBodyType : int32_t {
  Text = 1,
  Image = 2,
  Video = 3,
  Location = 4,
  Voice = 5,
  File = 6,
  Cmd = 7,
  Custom = 8,
  Combine = 9,
};

// A picture's or thumbnail's width and height in pixels.
struct QuaroChatSize {
  double width = 0;
  double height = 0;
};

class QuaroChatMessageBody {
 public:
  // A plain body: of the base class itself only useful as a placeholder (its type reads 0).
  QuaroChatMessageBody() = default;
  virtual ~QuaroChatMessageBody() = default;
  QuaroChatMessageBody(const QuaroChatMessageBody&) = delete;
  QuaroChatMessageBody& operator=(const QuaroChatMessageBody&) = delete;

  // The public body kind; 0 for the base class.
  virtual QuaroChatMessageBodyType type() const { return static_cast<QuaroChatMessageBodyType>(0); }
  // The edit information of a modified message: the last editor, the number of edits and the
  // time of the last edit (ms). Only the text body answers them; the others give "" and 0.
  virtual std::string operatorId() const { return ""; }
  virtual uint64_t operatorCount() const { return 0; }
  virtual uint64_t operationTime() const { return 0; }


 private:
  friend class QuaroChatCoreAccess;
  // The wrapped core body (the same object, not a copy) as the library's base body type,
  // type-erased; null when the body holds none. The message uses it to put the body into a core
  // message.
  virtual std::shared_ptr<void> coreBodyHandle() const { return nullptr; }
};

}  // namespace quarochat
