#pragma once
// One user's adding or removing of a reaction, copied from the core operation when made.
#include <memory>
#include <string>

namespace tenvik {
class XQMessageReactionOperation;
}

namespace quaro {

class QuaroChatMessageReactionOperation {
 public:
  // A snapshot of |impl|, which must not be null.
  explicit QuaroChatMessageReactionOperation(const tenvik::XQMessageReactionOperation& impl);

  // A new snapshot of |impl|, or null when |impl| is null.
  static std::shared_ptr<QuaroChatMessageReactionOperation> initWithCoreImpl(
      const std::shared_ptr<tenvik::XQMessageReactionOperation>& impl);

  const std::string& userId() const { return mUserId; }
  const std::string& reaction() const { return mReaction; }
  // 1 when the user added the reaction, 0 when the user removed it.
  unsigned long operate() const { return mOperate; }

 private:
  std::string mUserId;
  std::string mReaction;
  unsigned long mOperate;
};

}  // namespace quaro
