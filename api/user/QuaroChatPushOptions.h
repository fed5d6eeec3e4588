#pragma once
// Where the public push manager keeps the ignored groups and users of the push options it read
// from the server: in the user defaults under the user's name (the library writes those entries
// and never reads them back).
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quaro {

class QuaroChatUserDefaults;

class QuaroChatPushOptions {
 public:
  QuaroChatPushOptions() = delete;

  // Writes |ids| joined with "," under "<userName>_IgnoredGroupIds" of the standard user
  // defaults; an empty list removes an entry that holds a non-empty text. Nothing happens for an
  // empty |userName|, a missing list or while there are no user defaults.
  static void saveIgnoredGroupIds(const std::optional<std::vector<std::string>>& ids, const std::string& userName);
  // The same under "<userName>_IgnoredUIds".
  static void saveIgnoredUIds(const std::optional<std::vector<std::string>>& ids, const std::string& userName);
  // The same in |defaults| (a client's own); the standard user defaults when null.
  static void saveIgnoredGroupIds(const std::optional<std::vector<std::string>>& ids, const std::string& userName,
                                  const std::shared_ptr<QuaroChatUserDefaults>& defaults);
  static void saveIgnoredUIds(const std::optional<std::vector<std::string>>& ids, const std::string& userName,
                              const std::shared_ptr<QuaroChatUserDefaults>& defaults);
};

}  // namespace quaro
