/*
 * Gives each BBRv2 mode a printable name; a value outside the enumerators falls through the switch
 * to the last return.
 */
#include "kvt/core/congestion_control/bbr2_mode_base.h"

namespace quaro::kvt {

std::string Bbr2ModeToString(Bbr2Mode mode) {
  switch (mode) {
    case Bbr2Mode::STARTUP:
      return "STARTUP";
    case Bbr2Mode::DRAIN:
      return "DRAIN";
    case Bbr2Mode::PROBE_BW:
      return "PROBE_BW";
    case Bbr2Mode::PROBE_RTT:
      return "PROBE_RTT";
  }
  return "<Invalid Mode>";
}

}  // namespace quaro::kvt
