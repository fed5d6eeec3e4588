#pragma once
// One reaction of one message, read live from the core reaction it wraps: the reaction text,
// how many users added it, who they are and whether the current user is one of them.
#include <memory>
#include <string>
#include <vector>

namespace tenvik {
class XQMessageReaction;
}

namespace quaro {

class QuaroChatMessageReaction {
 public:
  // A reaction without a core value: "", 0, no users, false.
  QuaroChatMessageReaction() = default;
  // A reaction over |impl| (shared, not copied).
  explicit QuaroChatMessageReaction(std::shared_ptr<tenvik::XQMessageReaction> impl) : mImpl(std::move(impl)) {}

  // A new reaction over |impl|, or null when |impl| is null.
  static std::shared_ptr<QuaroChatMessageReaction> reactionWithCoreImpl(
      const std::shared_ptr<tenvik::XQMessageReaction>& impl);

  const std::shared_ptr<tenvik::XQMessageReaction>& impl() const { return mImpl; }
  void setImpl(std::shared_ptr<tenvik::XQMessageReaction> impl) { mImpl = std::move(impl); }

  std::string reaction() const;
  unsigned long count() const;
  // The users who added it, in the core's order.
  std::vector<std::string> userList() const;
  bool isAddedBySelf() const;

 private:
  std::shared_ptr<tenvik::XQMessageReaction> mImpl;
};

}  // namespace quaro
