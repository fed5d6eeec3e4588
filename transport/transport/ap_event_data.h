// The access-point event record: what one edge-allocation answer looked like, for the event
// report of the access-point users (the proxy-server selection fills one per answer). The
// conversions below fill it; the report that sends it is not part of this build, so the record
// holds only what the conversion writes.
#pragma once

#include <cstdint>
#include <string>

#include "transport/access_point/access_point_error.h"
#include "transport/access_point/access_point_generic_response.h"
#include "transport/access_point/uni_lbs_response.h"

namespace quaro::transport {

namespace rtc::signal {

struct APEventData {
  // The answer the record was made from; not owned, valid only while that answer lives.
  const access_point::AccessPointGenericResponse* response = nullptr;
  // Service type × 10000 + error of the answer.
  int32_t responseCode = 0;
  // The answer's error as a report error number (ConvertAPErrCode); -1 until an answer is recorded.
  int32_t errorCode = -1;
  // 2 when the answer came over TCP, 1 over UDP.
  int32_t linkType = 0;
  // The uri, service and public address text of the answer.
  uint16_t uri = 0;
  uint32_t serviceId = 0;
  std::string wanIp;
  // The first two 32-bit values of the edge-allocation answer, carried uninterpreted.
  uint32_t lbsValue1 = 0;
  uint32_t lbsValue2 = 0;
  // 1 once an answer has been recorded.
  int32_t answered = 0;
  // 1 when the answering server came from the built-in address list, 2 when from name resolution.
  int32_t serverSource = 0;
};

}  // namespace rtc::signal

// The report error number of access-point error |error|: 0 for success, 101, 102, 105, 109 or 110
// by kind for the errors 1 to 13, and 105 (unknown) for any other value.
int ConvertAPErrCode(access_point::protocol::AccessPointError error);

// Fills |event| from the edge-allocation answer |lbs_response| and the access-point answer
// |response| that carried it (|event| keeps a pointer to |response|). A null |event| does nothing.
void ConvertToAPEventData(rtc::signal::APEventData* event, const access_point::protocol::UniLbsResponse& lbs_response,
                          const access_point::AccessPointGenericResponse& response);

}  // namespace quaro::transport
