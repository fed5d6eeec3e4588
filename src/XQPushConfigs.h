#pragma once
// The push settings of the user as the push manager keeps them. For now only the remind-type
// scale is here, which conversations keep for their own push setting; the settings records
// themselves join it with the push manager.
#include <cstdint>

namespace tenvik {

class XQPushConfigs {
 public:
  // Which messages of the user or of one conversation notify.
  enum XQPushRemindType : int32_t {
    DEFAULT = 0,  // none of its own: a conversation follows the user-level setting ("DEFAULT")
    ALL = 1,      // every message ("ALL")
    AT = 2,       // only messages that mention the user ("AT")
    NONE = 3,     // nothing ("NONE")
  };
};

}  // namespace tenvik
