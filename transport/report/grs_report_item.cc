/*
 * Streams the record's fields in one fixed order, the reader mirroring the writer; the stream
 * operators delegate to these methods, and only Pack finishes the buffer.
 */
#include "transport/report/grs_report_item.h"

namespace quaro::base::grs {

void GRSReportItem::Marshall(commons::packer& out) const {
  out << first << second << third << fourth << text;
  // No count is written, since the array has a fixed size.
  for (uint32_t value : values) out << value;
}

void GRSReportItem::Unmarshall(commons::unpacker& in) {
  in >> first >> second >> third >> fourth >> text;
  for (uint32_t& value : values) in >> value;
}

void GRSReportItem::Pack(commons::packer& out) const {
  Marshall(out);
  out.pack();
}

commons::packer& operator<<(commons::packer& out, const GRSReportItem& item) {
  item.Marshall(out);
  return out;
}

commons::unpacker& operator>>(commons::unpacker& in, GRSReportItem& item) {
  item.Unmarshall(in);
  return in;
}

}  // namespace quaro::base::grs
