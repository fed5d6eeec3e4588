/*
 * Four public savers share one helper, saveList, and differ only in the key suffix they pass and
 * in whether they name a store. A null store selects the standard user defaults, so the
 * two-argument forms and a null third argument behave alike. Each call writes, removes or leaves
 * one entry and reports nothing back to the caller.
 */
#include "api/user/QuaroChatPushOptions.h"

#include "api/platform/QuaroChatUserDefaults.h"

namespace quaro {
namespace {

void saveList(const std::optional<std::vector<std::string>>& ids, const std::string& userName,
              const char* suffix, std::shared_ptr<QuaroChatUserDefaults> defaults) {
  // A missing list and an empty one differ: the missing list leaves the stored entry as it was,
  // while the empty one goes on to the removal below.
  if (userName.empty() || !ids) return;
  if (!defaults) defaults = QuaroChatUserDefaults::standardUserDefaults();
  if (!defaults) return;
  const std::string key = userName + suffix;
  if (!ids->empty()) {
    // The ids "g1" and "g2" are stored as "g1,g2"; a single id has no comma.
    std::string joined;
    for (size_t i = 0; i < ids->size(); ++i) {
      if (i > 0) joined += ",";
      joined += (*ids)[i];
    }
    defaults->setString(joined, key);
    defaults->synchronize();
    return;
  }
  // Looking first means that clearing a list with no stored text costs neither a removal nor a
  // synchronize.
  const auto stored = defaults->stringForKey(key);
  if (stored && !stored->empty()) {
    defaults->removeObjectForKey(key);
    defaults->synchronize();
  }
}

}  // namespace

void QuaroChatPushOptions::saveIgnoredGroupIds(const std::optional<std::vector<std::string>>& ids,
                                               const std::string& userName) {
  saveList(ids, userName, "_IgnoredGroupIds", nullptr);
}

void QuaroChatPushOptions::saveIgnoredGroupIds(const std::optional<std::vector<std::string>>& ids,
                                               const std::string& userName,
                                               const std::shared_ptr<QuaroChatUserDefaults>& defaults) {
  saveList(ids, userName, "_IgnoredGroupIds", defaults);
}

void QuaroChatPushOptions::saveIgnoredUIds(const std::optional<std::vector<std::string>>& ids,
                                           const std::string& userName) {
  saveList(ids, userName, "_IgnoredUIds", nullptr);
}

void QuaroChatPushOptions::saveIgnoredUIds(const std::optional<std::vector<std::string>>& ids,
                                           const std::string& userName,
                                           const std::shared_ptr<QuaroChatUserDefaults>& defaults) {
  saveList(ids, userName, "_IgnoredUIds", defaults);
}

}  // namespace quaro
