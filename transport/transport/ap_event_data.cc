/*
 * Flattens an edge-allocation answer into the event record, with the error translated through a
 * fixed table. A server type of 3 with code 5 gives responseCode 30005 and errorCode 101.
 */
#include "transport/transport/ap_event_data.h"

#include <array>

namespace quaro::transport {

int ConvertAPErrCode(access_point::protocol::AccessPointError error) {
  // The position in the table is the error's number: 5 gives 101, 7 gives 102, 13 gives 109.
  static constexpr std::array<int, 14> kCodes = {0, 105, 105, 105, 105, 101, 105, 102, 105, 110, 109, 101, 110, 109};
  constexpr int kUnknown = 105;
  const int32_t index = static_cast<int32_t>(error);
  // Checked while still signed, since a negative number cast to size_t would become a huge index.
  if (index < 0 || index >= static_cast<int32_t>(kCodes.size())) return kUnknown;
  return kCodes[static_cast<size_t>(index)];
}

void ConvertToAPEventData(rtc::signal::APEventData* event, const access_point::protocol::UniLbsResponse& lbs_response,
                          const access_point::AccessPointGenericResponse& response) {
  if (event == nullptr) return;
  event->response = &response;
  // Recombined in unsigned arithmetic: the two parts come from the wire and may be anything.
  event->responseCode = static_cast<int32_t>(static_cast<uint32_t>(response.serverType) * 10000u +
                                             static_cast<uint32_t>(response.code));
  event->errorCode = ConvertAPErrCode(static_cast<access_point::protocol::AccessPointError>(response.code));
  event->linkType = response.overTcp ? 2 : 1;
  event->uri = response.uri;
  event->serviceId = response.serviceId;
  event->wanIp = response.wanIp;
  event->lbsValue1 = lbs_response.value1;
  event->lbsValue2 = lbs_response.value2;
  event->answered = 1;
  event->serverSource = response.embeddedServer ? 1 : 2;
}

}  // namespace quaro::transport
