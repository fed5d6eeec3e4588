// The access-point client: asks access-point servers one or more questions at once, repeating on
// a widening schedule until an answer satisfies the caller, the time limit passes or the request
// strategy ends. Released through Destroy(), also from inside its own callbacks. Made by the
// access-point manager (AccessPointClient); the platform delegate may hand one out with CreateAp().
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "transport/access_point/access_point_generic_request.h"
#include "transport/access_point/access_point_types.h"
#include "transport/commons/destroy_interface.h"

namespace quaro::access_point {

class IAccessPointClientCallback;

class IAccessPointClient : public commons::IDestroyInterface {
 public:
  // Starts a request with one question: |payload| of |uri| for |service_id|, as |app_id| and
  // |request_id| (empty texts take the client's defaults).
  virtual void SendRequest(uint16_t uri, uint32_t service_id, const std::string& payload, const std::string& app_id,
                           const std::string& request_id) = 0;
  // Starts a request with |requests| as its questions, in order, abandoning any request in
  // progress; empty |app_id| and |requester_id| take the client's defaults.
  virtual void SendRequest(const std::vector<AccessPointGenericRequest>& requests, const std::string& app_id,
                           const std::string& requester_id) = 0;
  // Ends the request in progress without telling the callback.
  virtual void StopRequest() = 0;
  // Answers go to |callback| (may be null).
  virtual void SetObserver(IAccessPointClientCallback* callback) = 0;
  // Limits requests to |ms| milliseconds from their start, the running one included; negative
  // means no limit.
  virtual void SetTimeout(int ms) = 0;
  // With |force|, every server count of an attempt goes to the TCP-kind link (from the next attempt).
  virtual void SetForceTcpTransport(bool force) = 0;
  // Gives |direct| as the direct flag to every transport of the request.
  virtual void SetDirect(bool direct) = 0;
  // Later attempts ask servers as |strategy| says.
  virtual void SetRequestStrategy(RequestStrategyType strategy) = 0;
  // With |ignore|, the request's transports skip certificate checks.
  virtual void SetIgnoreCertificate(bool ignore) = 0;
  // The request's links use the server types of |type|.
  virtual void SetApLinkType(ApLinkType type) = 0;
  // Pins the servers of |type| to the address texts of |servers| (with |port| when not 0); the
  // request then asks only the pinned servers. An empty list drops what no longer names a server.
  virtual void SetDesignatedServers(const std::list<std::string>& servers, uint16_t port,
                                    AccessPointServerType type) = 0;

 protected:
  ~IAccessPointClient() override = default;
};

}  // namespace quaro::access_point
