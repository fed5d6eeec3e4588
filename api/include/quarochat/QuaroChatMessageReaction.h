#pragma once
// One reaction of one message, read live from the core reaction it wraps: the reaction text,
// how many users added it, who they are and whether the current user is one of them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarochat {

class QuaroChatMessageReaction {
 public:
  // A reaction without a core value: no text (nothing), 0, no user list (nothing), false.
  QuaroChatMessageReaction() = default;

  // The reaction text; nothing without a core value.
  std::optional<std::string> reaction() const;
  unsigned long count() const;
  // The users who added it, in the core's order; nothing without a core value.
  std::optional<std::vector<std::string>> userList() const;
  bool isAddedBySelf() const;

 private:
  friend class QuaroChatCoreAccess;
  std::shared_ptr<void> mImpl;  // the core value, typed by the library
};

}  // namespace quarochat
