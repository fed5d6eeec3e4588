#pragma once
// The custom body: an application-defined event with string pairs.
#include <map>
#include <optional>

#include "quarochat/QuaroChatMessageBody.h"

namespace quarochat {

class QuaroChatCustomMessageBody : public QuaroChatMessageBody {
 public:
  using Ext = std::map<std::string, std::string>;

  QuaroChatCustomMessageBody() = default;

  // A new body of the event |event| whose pairs are then set from |customExt|.
  static std::shared_ptr<QuaroChatCustomMessageBody> initWithEvent(const std::string& event,
                                                                   const Ext& customExt);

  QuaroChatMessageBodyType type() const override { return QuaroChatMessageBodyType::Custom; }

  std::string event() const;
  void setEvent(const std::string& event);
  // The core pairs as a dictionary (of a key given twice the later pair wins); nothing when there
  // are none (or without a core body).
  std::optional<Ext> customExt() const;
  // Replaces the core pairs with those of |customExt|; an empty dictionary clears them.
  void setCustomExt(const Ext& customExt);
  // The older names of customExt and setCustomExt.
  std::optional<Ext> ext() const { return customExt(); }
  void setExt(const Ext& ext) { setCustomExt(ext); }

 private:
  friend class QuaroChatCoreAccess;
  std::shared_ptr<void> coreBodyHandle() const override;
  std::shared_ptr<void> mCoreBody;  // the core value, typed by the library
};

}  // namespace quarochat
