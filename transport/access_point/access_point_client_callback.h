// What an access-point client tells the object that asked it: answers, the end of the time limit,
// servers that did not answer and certificate failures. Implemented by the users of the client
// (the UDP connection test among them); every operation but OnPacket does nothing by default.
#pragma once

#include <cstdint>
#include <list>

#include "transport/access_point/access_point_generic_response.h"
#include "transport/commons/ip.h"

namespace quaro::access_point {

class IAccessPointClientCallback {
 public:
  virtual ~IAccessPointClientCallback() = default;
  // One |response|. |stop| arrives true; leaving it true ends the client's request, setting it
  // false keeps the request going.
  virtual void OnPacket(const AccessPointGenericResponse& response, bool* stop) = 0;
  // The time limit of the request ran out; the request is over.
  virtual void OnTimeout() {}
  // At every attempt: the |servers| that failed or have not answered since the request began.
  virtual void OnTransportsTimeout(const std::list<commons::ip::sockaddr_t>& /*servers*/) {}
  // A transport to |server| failed its certificate check with |code|.
  virtual void OnCertVerifyFailed(const commons::ip::sockaddr_t& /*server*/, uint32_t /*code*/) {}
};

}  // namespace quaro::access_point
