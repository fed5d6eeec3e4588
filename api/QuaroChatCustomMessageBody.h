#pragma once
// The custom body: an application-defined event with string pairs.
#include <map>

#include "api/QuaroChatMessageBody.h"

namespace tenvik {
class XQCustomMessageBody;
}

namespace quaro {

class QuaroChatCustomMessageBody : public QuaroChatMessageBody {
 public:
  using Ext = std::map<std::string, std::string>;

  QuaroChatCustomMessageBody() = default;

  // A new body of the event |event| whose pairs are then set from |customExt|.
  static std::shared_ptr<QuaroChatCustomMessageBody> initWithEvent(const std::string& event,
                                                                   const Ext& customExt);
  // A body over |coreBody| (shared); null leaves it without one.
  static std::shared_ptr<QuaroChatCustomMessageBody> initWithCoreBodyPtr(
      const std::shared_ptr<tenvik::XQCustomMessageBody>& coreBody);

  long type() const override { return QuaroChatMessageBodyTypeCustom; }
  std::shared_ptr<tenvik::XQMessageBody> getCoreBody() const override;
  const std::shared_ptr<tenvik::XQCustomMessageBody>& coreBody() const { return mCoreBody; }
  void setCoreBody(std::shared_ptr<tenvik::XQCustomMessageBody> coreBody) { mCoreBody = std::move(coreBody); }

  std::string event() const;
  void setEvent(const std::string& event);
  // The core pairs as a dictionary (of a key given twice the later pair wins); empty when none.
  Ext customExt() const;
  // Replaces the core pairs with those of |customExt|; an empty dictionary clears them.
  void setCustomExt(const Ext& customExt);
  // The older names of customExt and setCustomExt.
  Ext ext() const { return customExt(); }
  void setExt(const Ext& ext) { setCustomExt(ext); }

 private:
  std::shared_ptr<tenvik::XQCustomMessageBody> mCoreBody;
};

}  // namespace quaro
