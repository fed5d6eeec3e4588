// The answers to the extra questions of one allocation, keyed by uri and service; the first answer
// under a key wins. Filled by a requestor of the edge allocator and handed to its user with the
// allocation's outcome.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "transport/access_point/access_point_generic_response.h"

namespace quaro::edge_allocator {

class IExtraResponses {
 public:
  virtual ~IExtraResponses() = default;
  // A copy of the answer of |uri| from |serviceId|, or null when none arrived.
  virtual std::unique_ptr<access_point::AccessPointGenericResponse> GetGenericResponse(uint32_t serviceId,
                                                                                       uint16_t uri) const = 0;
};

class ExtraResponses : public IExtraResponses {
 public:
  // The key of an answer: (|uri| << 32) | |serviceId|.
  static uint64_t Key(uint32_t serviceId, uint16_t uri) { return (static_cast<uint64_t>(uri) << 32) | serviceId; }

  // Stores a copy of |response| under (|serviceId|, |uri|) unless the key holds one already.
  void AppendResponse(uint32_t serviceId, uint16_t uri, const access_point::AccessPointGenericResponse& response);
  std::unique_ptr<access_point::AccessPointGenericResponse> GetGenericResponse(uint32_t serviceId,
                                                                               uint16_t uri) const override;
  // Forgets every answer.
  void Reset() { responses_.clear(); }
  // "Empty", or the detail text of every stored answer joined by " | ".
  std::string Description() const;

  // The log text of |response|: its service (with name), uri and code.
  static std::string Detail(const access_point::AccessPointGenericResponse& response);

 private:
  std::map<uint64_t, access_point::AccessPointGenericResponse> responses_;
};

}  // namespace quaro::edge_allocator
