// The platform's gate for domain white-list mode: which server addresses may be contacted before
// DNS has resolved the service's domains. Returned by TransportDelegateInterface::GetDomainChecker
// and used by the UDP connection test only while white-list mode is on. Each call names its
// |owner| so that one checker can serve several users.
#pragma once

#include <functional>
#include <string>

#include "transport/access_point/general_address_info.h"
#include "transport/commons/ip.h"

namespace quaro::transport {

class DomainChecker {
 public:
  virtual ~DomainChecker() = default;
  // Takes note of |address|, which the access point returned to |owner|.
  virtual void AddAddress(const void* owner, const rtc::protocol::general_address_info& address) = 0;
  // Whether |server| may be contacted now.
  virtual bool IsAllowed(const commons::ip::sockaddr_t& server) = 0;
  // Calls |on_ready| with an ip text once DNS has resolved, until |owner| stops waiting.
  virtual void WaitForDns(const void* owner, std::function<void(const std::string&)> on_ready) = 0;
  // |owner| no longer waits; its callback is dropped.
  virtual void StopWaiting(const void* owner) = 0;
  // Forgets everything of |owner|.
  virtual void Forget(const void* owner) = 0;
};

}  // namespace quaro::transport
