/*
 * Prints packet numbers in decimal, without the flag bits of their word.
 */
#include "kvt/base/packet_number.h"

namespace quaro::kvt {

std::ostream& operator<<(std::ostream& os, PacketNumber number) {
  if (!number.IsInitialized()) return os << "uninitialized";
  return os << number.value();
}

}  // namespace quaro::kvt
