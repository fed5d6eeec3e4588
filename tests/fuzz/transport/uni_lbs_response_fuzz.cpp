// Feeds arbitrary bytes as the payload of an edge-allocation answer: the answer is read as far as
// it goes, its edge servers become address records, and an answer that packs again must read
// back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/access_point/uni_lbs_response.h"
#include "transport/access_point/utils.h"

namespace {

using quaro::access_point::AccessPointGenericResponse;
using quaro::access_point::protocol::UniLbsResponse;

bool SameFields(const UniLbsResponse& a, const UniLbsResponse& b) {
  if (a.value1 != b.value1 || a.value2 != b.value2 || a.label != b.label || a.flag != b.flag ||
      a.ticket != b.ticket || a.detail != b.detail || a.servers.size() != b.servers.size()) {
    return false;
  }
  for (size_t i = 0; i < a.servers.size(); ++i) {
    if (a.servers[i].ip != b.servers[i].ip || a.servers[i].port != b.servers[i].port) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AccessPointGenericResponse answer;
  answer.uri = UniLbsResponse::kUri;
  answer.payload.assign(reinterpret_cast<const char*>(data), size);
  const auto parsed = UniLbsResponse::ParseResponse(answer);
  if (size == 0) {
    if (parsed) std::abort();
    return 0;
  }
  if (!parsed) std::abort();

  std::vector<quaro::transport::rtc::protocol::general_address_info> addresses;
  quaro::access_point::Utils::GetGeneralAddressList(&addresses, parsed->servers, parsed->ticket);
  if (addresses.size() > parsed->servers.size()) std::abort();

  quaro::commons::packer out;
  parsed->pack(out);
  if (!out.good()) return 0;  // e.g. many empty servers read from a short payload outgrow a packet
  AccessPointGenericResponse again = answer;
  again.payload.assign(reinterpret_cast<const char*>(out.data()), out.length());
  const auto reread = UniLbsResponse::ParseResponse(again);
  if (!reread || !SameFields(*parsed, *reread)) std::abort();
  return 0;
}
