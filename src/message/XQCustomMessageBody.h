#pragma once
// A custom body: a message of an application-defined kind, named by its event, with key and
// value extensions. Its content text is the event.
#include <string>
#include <utility>

#include "foundation/XQVector.h"
#include "src/message/XQMessageBody.h"

namespace tenvik {

class XQCustomMessageBody : public XQMessageBody {
 public:
  using Exts = XQVector<std::pair<std::string, std::string>>;

  // Makes a custom body of the event |event| (empty by default) with no extensions.
  explicit XQCustomMessageBody(const std::string& event = std::string());

  // The application's name for the kind of message.
  const std::string& event() const { return mEvent; }
  // Replaces the event with |event|.
  void setEvent(const std::string& event) { mEvent = event; }
  // The key and value extensions, in the order given; a key may repeat.
  const Exts& exts() const { return mExts; }
  // Replaces the extensions with a copy of |exts|.
  void setExts(const Exts& exts) { mExts = exts; }

  // The event.
  std::string getContent() override { return mEvent; }
  void dummy() const override {}

 private:
  std::string mEvent;
  Exts mExts;
};

}  // namespace tenvik
