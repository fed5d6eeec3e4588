/*
 * Builds and serializes the ping; both directions must keep the same field order, and reading
 * replaces the filler with whatever string arrived.
 */
#include "transport/transport/p_ping2_et.h"

namespace quaro::transport::rtc::protocol {

PPing2ET::PPing2ET(uint16_t seq_value, uint16_t time_value)
    : packet(kServerType, kUri), seq(seq_value), time(time_value), filler(kFillerSize, 'a') {}

void PPing2ET::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> seq >> time >> filler;
}

void PPing2ET::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << seq << time << filler;
}

}  // namespace quaro::transport::rtc::protocol
