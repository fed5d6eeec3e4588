#pragma once
// The settings the per-group operations object keeps of its group or room: the style (0 private,
// owner invites; 1 private, members invite; 2 public, join by approval; 3 public, open) and the
// member limit.
#include <cstdint>

#include "foundation/XQBaseObject.h"

namespace tenvik {

class XQGroupSetting : public XQBaseObject {
 public:
  // Makes the settings of style |style| with at most |maxUsers| members.
  XQGroupSetting(int32_t style = 0, int32_t maxUsers = 0) : mStyle(style), mMaxUsers(maxUsers) {}

  int32_t mStyle;
  int32_t mMaxUsers;
};

}  // namespace tenvik
