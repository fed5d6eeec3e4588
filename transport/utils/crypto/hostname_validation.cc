/*
 * Decides whether a host name is covered by a certificate. validate_hostname collects the
 * candidate names, from the subject alternative names or else the common name, and hands them to
 * MatchName, which checks the raw string and passes it to MatchHostnamePattern. The pattern
 * matcher works on text alone and needs no certificate.
 */
#include "transport/utils/crypto/hostname_validation.h"

#include <openssl/x509v3.h>

#include <cstring>

namespace quaro::utils::crypto::internal {
namespace {

// Folds only A to Z, so the result does not depend on the process locale as tolower would.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualsIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

// Takes the host first, whereas MatchHostnamePattern takes the pattern first; both are string
// views, so swapped arguments would compile.
HostnameValidationResult MatchName(std::string_view host, const ASN1_STRING* name) {
  if (name == nullptr) return Error;
  const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name));
  const int length = ASN1_STRING_length(name);
  if (data == nullptr || length < 0) return Error;
  // A zero byte inside the name would let "good.com\0.evil.com" pass as good.com.
  if (std::memchr(data, '\0', static_cast<size_t>(length)) != nullptr) return MalformedCertificate;
  return MatchHostnamePattern(std::string_view(data, static_cast<size_t>(length)), host) ? MatchFound
                                                                                         : MatchNotFound;
}

}  // namespace

bool MatchHostnamePattern(std::string_view pattern, std::string_view host) {
  if (pattern.empty() || host.empty()) return false;
  // A full match is tried first, so a name without dots, such as "localhost", can match although
  // the wildcard rules below need two dots.
  if (EqualsIgnoringAsciiCase(pattern, host)) return true;
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) return false;
  const size_t first_dot = pattern.find('.');
  // The "*" counts only inside the first label, with two more labels after it, and never in an
  // internationalised (xn--) label.
  if (first_dot == std::string_view::npos || first_dot < star) return false;
  // Refuses "*.com", whose wildcard would span a whole top-level domain.
  if (pattern.find('.', first_dot + 1) == std::string_view::npos) return false;
  if (StartsWithIgnoringAsciiCase(pattern, "xn--")) return false;
  const std::string_view suffix = pattern.substr(first_dot);
  // The "*" covers exactly one host label: the host's first label against the pattern's, and
  // everything from the host's first dot on against the pattern's suffix (compared exactly).
  const size_t host_dot = host.find('.');
  // With "*.example.com" the suffix is ".example.com". Host "a.b.example.com" leaves
  // ".b.example.com" after its first label and is refused.
  if (host_dot == std::string_view::npos || host.substr(host_dot) != suffix) return false;
  const std::string_view host_label = host.substr(0, host_dot);
  const std::string_view before_star = pattern.substr(0, star);
  const std::string_view after_star = pattern.substr(star + 1, first_dot - star - 1);
  // first_dot is the pattern label's length including the "*". For "w*1.example.com" it is 3, so
  // "web1" fits and "w1" is too short. This also stops the two parts from overlapping: "ab*ba"
  // must not accept "aba".
  if (host_label.size() < first_dot) return false;  // the "*" stands for at least one character
  return StartsWithIgnoringAsciiCase(host_label, before_star) && EndsWithIgnoringAsciiCase(host_label, after_star);
}

HostnameValidationResult validate_hostname(std::string_view host, X509* certificate) {
  if (host.empty() || certificate == nullptr) return Error;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    HostnameValidationResult result = MatchNotFound;
    // Stops at the first match or malformed name, so a malformed entry decides the result even
    // when a later name would match.
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && result == MatchNotFound; ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      // Other kinds of name, such as IP addresses, are passed over.
      if (name->type != GEN_DNS) continue;
      const HostnameValidationResult entry = MatchName(host, name->d.dNSName);
      if (entry == MatchFound || entry == MalformedCertificate) result = entry;
    }
    // X509_get_ext_d2i returned a decoded copy that belongs to this function. The subject name and
    // its entries below belong to the certificate and must not be freed.
    GENERAL_NAMES_free(names);
    // An extension that holds no DNS name ends here as MatchNotFound; the common name is not
    // consulted.
    return result;
  }
  X509_NAME* subject = X509_get_subject_name(certificate);
  // Starting at -1 makes the search include entry 0; a negative result means there is no common
  // name.
  const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index < 0) return Error;
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
  return MatchName(host, entry ? X509_NAME_ENTRY_get_data(entry) : nullptr);
}

}  // namespace quaro::utils::crypto::internal
