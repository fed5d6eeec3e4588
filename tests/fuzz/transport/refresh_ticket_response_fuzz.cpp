// Feeds arbitrary bytes as the payload of a ticket-renewal answer: the answer is read as far as it
// goes, and one that packs again must read back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/access_point/refresh_ticket_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quaro::access_point::AccessPointGenericResponse;
  using quaro::access_point::protocol::RefreshTicketResponse;
  AccessPointGenericResponse answer;
  answer.uri = RefreshTicketResponse::kUri;
  answer.payload.assign(reinterpret_cast<const char*>(data), size);
  const auto parsed = RefreshTicketResponse::ParseResponse(answer);
  if (!parsed) std::abort();

  quaro::commons::packer out;
  parsed->pack(out);
  if (!out.good()) return 0;
  answer.payload.assign(reinterpret_cast<const char*>(out.data()), out.length());
  const auto reread = RefreshTicketResponse::ParseResponse(answer);
  if (!reread || reread->value != parsed->value || reread->ticket != parsed->ticket ||
      reread->detail != parsed->detail) {
    std::abort();
  }
  return 0;
}
