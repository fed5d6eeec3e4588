// The values the edge allocator and its user exchange: the deployment settings, one allocation
// request with its extra questions, one allocated edge server, and the error a failed allocation
// reports. Used by the edge allocator and the report client.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "transport/access_point/access_point_generic_response.h"
#include "transport/commons/ip.h"
#include "transport/commons/packet.h"

namespace quaro::edge_allocator {

// Settings of the deployment.
struct GlobalConfig {
  // Sent to the access point as detail key 11.
  std::string areaName;
  // Non-empty: allocated servers are kept only for ticket renewal, never handed out.
  std::string edgeDomain;
};

// A further question sent beside an allocation request, as its own access-point question.
struct ExtraRequest {
  uint32_t serviceId = 0;
  // The uri of the expected answer.
  uint16_t uri = 0;
  // The allocation succeeds only once a required question was answered.
  bool required = false;
  // The packet of the question.
  std::unique_ptr<commons::packet> request;
};

// What to ask the access point for.
struct AllocatorRequest {
  uint32_t requestValue = 0;
  std::string token;
  std::string requestId;
  std::map<int, std::string> detail;
  std::list<ExtraRequest> extraRequests;
};

// One allocated edge server with the ticket of its allocation.
struct EdgeServer {
  commons::ip::sockaddr_t address{};
  std::string ticket;
};

enum class ErrorType : int {
  TempTimeout = 0,
  ServerTempError = 1,
  ServerEmpty = 2,
  CertVerifyFailed = 3,
  ServerFatalError = 4,
  ReachedTimeout = 5,
};

// Why an allocation failed, temporarily (0 to 2) or for good (3 to 5).
struct ErrorResponse {
  ErrorType type = ErrorType::TempTimeout;
  // The answer that caused the error; for CertVerifyFailed only its server is set.
  access_point::AccessPointGenericResponse response;
  // For TempTimeout: the servers whose transports timed out.
  std::list<commons::ip::sockaddr_t> servers;
  // For CertVerifyFailed: the certificate check's code.
  uint32_t certCode = 0;

  // The text of the error for log lines, with the answer code or certificate code where it has one.
  std::string ToString() const;
};

}  // namespace quaro::edge_allocator
