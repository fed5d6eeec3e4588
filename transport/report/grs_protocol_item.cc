/*
 * Streams the fixed header field by field. Both operators must keep the same field order, because
 * nothing in the bytes marks a field.
 */
#include "transport/report/grs_protocol_item.h"

namespace quaro::base::grs {

commons::packer& operator<<(commons::packer& out, const GRSProtocolItem& item) {
  return out << item.type << item.flag << item.sequence << item.time << item.vid << item.value;
}

commons::unpacker& operator>>(commons::unpacker& in, GRSProtocolItem& item) {
  return in >> item.type >> item.flag >> item.sequence >> item.time >> item.vid >> item.value;
}

}  // namespace quaro::base::grs
