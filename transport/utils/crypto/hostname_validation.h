// Host-name rules of the qmo_ layer: matching a certificate name pattern (with a "*" in its
// first label) against a host, and checking a certificate's names. Used by Certificate::VerifyHost.
#pragma once

#include <openssl/x509.h>

#include <string_view>

namespace quaro::utils::crypto::internal {

enum HostnameValidationResult : int {
  MatchFound = 0,
  MatchNotFound = 1,
  MalformedCertificate = 3,
  Error = 4,
};

// Matches |host| against the certificate name |pattern|: letters compare without case (ASCII
// only); a "*" in the first label of a pattern with at least two dots and no "xn--" prefix stands
// for one or more characters of exactly one host label; the rest must equal the host's rest.
bool MatchHostnamePattern(std::string_view pattern, std::string_view host);

// Checks |host| against the DNS names of |certificate|, or its first common name when it has no
// subject alternative name extension.
HostnameValidationResult validate_hostname(std::string_view host, X509* certificate);

}  // namespace quaro::utils::crypto::internal
