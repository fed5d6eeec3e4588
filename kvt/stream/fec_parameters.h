// A stream's forward-error-correction settings: the group (or interleave window) size and
// redundancy, how long an open group may wait, and the block streams' immediate-packets switch;
// plus the upper bounds a peer may put on them. Carried as stream options 4 and 7.
#pragma once

#include <cstdint>
#include <optional>

#include "transport/time/time.h"

namespace quaro::kvt {

struct FecParameters {
  struct GroupSettings {
    // Source symbols per group (for interleaving: the window length).
    uint16_t unique = 0;
    // Repair symbols per group (for interleaving: the overlap of consecutive windows).
    uint16_t redundancy = 0;
    // The block-coding writer chooses unique and redundancy itself.
    bool adaptive = false;
    bool operator==(const GroupSettings&) const = default;
  };

  std::optional<GroupSettings> group;
  // The longest an open group (or a partly filled window) waits before it is sent out.
  std::optional<time::Time::Delta> delay;
  std::optional<bool> immediate_packets;

  bool operator==(const FecParameters&) const = default;
};

struct FecParametersEx {
  // No writer configures more source or repair symbols than these.
  uint16_t unique = 0;
  uint16_t redundancy = 0;
  bool operator==(const FecParametersEx&) const = default;
};

}  // namespace quaro::kvt
