#pragma once
// The gate against stale details changes of a group or chat room, kept by both managers.
#include <string>

#include "foundation/XQMap.h"

namespace tenvik {

// Whether a change of |key| of the group or room |mucId| made at |time| may be applied, judged
// against |table| (id, then key, to the newest time let through). The first time of a key is
// always let through; a later one is refused when older than the one recorded, else recorded:
// changes may arrive out of order, and a late older one must not undo a newer one.
template <typename Time>
bool admitMucChangeTime(XQMap<std::string, XQMap<std::string, Time>>& table, const std::string& mucId,
                        const std::string& key, Time time) {
  bool admitted = true;
  // The whole check runs under the table's lock, so two checks of one key cannot interleave.
  table.runLocked([&] {
    XQMap<std::string, Time>& keys = table[mucId];
    keys.runLocked([&] {
      auto it = keys.find(key);
      if (it == keys.end()) {
        keys.insert({key, time});
      } else if (time < it->second) {
        admitted = false;
      } else {
        it->second = time;
      }
    });
  });
  return admitted;
}

}  // namespace tenvik
