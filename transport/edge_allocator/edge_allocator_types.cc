/*
 * Turns an allocation error into log-style text, adding the number that fits its type: the
 * answer's code for server errors, certCode for a certificate failure.
 */
#include "transport/edge_allocator/edge_allocator_types.h"

namespace quaro::edge_allocator {

std::string ErrorResponse::ToString() const {
  switch (type) {
    case ErrorType::TempTimeout:
      return "Temp timedout";
    case ErrorType::ServerTempError:
      return "Server temp error: " + std::to_string(response.code);
    case ErrorType::ServerEmpty:
      return "Server empty";
    case ErrorType::CertVerifyFailed:
      return "Cert verify failed, code: " + std::to_string(certCode);
    case ErrorType::ServerFatalError:
      return "Server uncoverable error: " + std::to_string(response.code);
    case ErrorType::ReachedTimeout:
      return "Server reached timedout";
  }
  // Reached only when type matches none of the cases above.
  return "Unknown";
}

}  // namespace quaro::edge_allocator
