#pragma once
// The user's push settings as the public push manager last read them from the server: display
// name and style, and the ignored groups and users, which are also written to the user defaults
// under the user's name (the library writes those entries and never reads them back).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/message/XQPushConfigs.h"

namespace quaro {

class QuaroChatPushOptions {
 public:
  QuaroChatPushOptions() = default;

  // Takes the display name, style and both ignored lists of the core settings |configs|;
  // nothing for a null pointer.
  void updateWithCorePtr(const std::shared_ptr<tenvik::XQPushConfigs>& configs);

  const std::optional<std::string>& displayName() const { return mDisplayName; }
  long displayStyle() const { return mDisplayStyle; }
  const std::optional<std::vector<std::string>>& ignoredGroupIds() const { return mIgnoredGroupIds; }
  const std::optional<std::vector<std::string>>& ignoreUIds() const { return mIgnoreUIds; }
  void setIgnoredGroupIds(const std::optional<std::vector<std::string>>& ids) { mIgnoredGroupIds = ids; }
  void setIgnoreUsers(const std::optional<std::vector<std::string>>& ids) { mIgnoreUIds = ids; }

  // Writes this object's ignored groups (users) to the user defaults of |userName|.
  void saveIgnoredGroupIdsWithUserName(const std::string& userName) const;
  void saveIgnoredUIdsWithUserName(const std::string& userName) const;

  // Writes |ids| joined with "," under "<userName>_IgnoredGroupIds" of the standard user
  // defaults; an empty list removes an entry that holds a non-empty text. Nothing happens for an
  // empty |userName|, a missing list or while there are no user defaults.
  static void saveIgnoredGroupIds(const std::optional<std::vector<std::string>>& ids, const std::string& userName);
  // The same under "<userName>_IgnoredUIds".
  static void saveIgnoredUIds(const std::optional<std::vector<std::string>>& ids, const std::string& userName);

 private:
  std::optional<std::string> mDisplayName;
  long mDisplayStyle = 0;
  std::optional<std::vector<std::string>> mIgnoredGroupIds;
  std::optional<std::vector<std::string>> mIgnoreUIds;
};

}  // namespace quaro
