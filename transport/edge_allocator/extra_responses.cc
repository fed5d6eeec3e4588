/*
 * Stores the answers of one allocation in a map under the number Key builds from uri and service,
 * and reads them back as copies or as one log line.
 */
#include "transport/edge_allocator/extra_responses.h"

#include "transport/access_point/utils.h"

namespace quaro::edge_allocator {

void ExtraResponses::AppendResponse(uint32_t serviceId, uint16_t uri,
                                    const access_point::AccessPointGenericResponse& response) {
  // emplace leaves an existing entry untouched, so a second answer with the same service and uri
  // is silently dropped.
  responses_.emplace(Key(serviceId, uri), response);
}

std::unique_ptr<access_point::AccessPointGenericResponse> ExtraResponses::GetGenericResponse(uint32_t serviceId,
                                                                                             uint16_t uri) const {
  auto it = responses_.find(Key(serviceId, uri));
  if (it == responses_.end()) return nullptr;
  // The caller owns this copy, so it stays valid after Reset empties the map.
  return std::make_unique<access_point::AccessPointGenericResponse>(it->second);
}

std::string ExtraResponses::Description() const {
  if (responses_.empty()) return "Empty";
  std::string text;
  for (const auto& [key, response] : responses_) {
    if (!text.empty()) text += " | ";
    text += Detail(response);
  }
  return text;
}

std::string ExtraResponses::Detail(const access_point::AccessPointGenericResponse& response) {
  return "service: " + std::to_string(response.serviceId) + "(" +
         access_point::Utils::ServiceIdToStr(response.serviceId) + "), uri: " + std::to_string(response.uri) +
         ", code: " + std::to_string(response.code);
}

}  // namespace quaro::edge_allocator
