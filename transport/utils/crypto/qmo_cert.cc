// The flat qmo_ certificate and trust functions over Certificate and TrustManager.
#include "transport/utils/crypto/qmo_cert.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport/utils/crypto/certificate.h"
#include "transport/utils/crypto/root_certificates.h"
#include "transport/utils/crypto/trust_manager.h"

using quaro::utils::crypto::internal::Certificate;
using quaro::utils::crypto::internal::TrustManager;
namespace internal = quaro::utils::crypto::internal;

// The handle owns one reference. NewCert never wraps an empty pointer, so the functions below test
// the handle but not |cert| inside it.
struct qmo_cert_s {
  std::shared_ptr<Certificate> cert;
};
struct qmo_trust_s {
  std::shared_ptr<TrustManager> trust;
};

namespace {

qmo_cert_t* NewCert(std::shared_ptr<Certificate> cert) { return cert ? new qmo_cert_t{std::move(cert)} : nullptr; }

}  // namespace

extern "C" {

qmo_cert_t* qmo_cert_import_pem_file(const char* path) {
  // An empty path or text is refused before a std::string or view is built; building one from null
  // would be undefined.
  if (path == nullptr || *path == '\0') return nullptr;
  return NewCert(Certificate::CreateFromFile(path));
}
qmo_cert_t* qmo_cert_import_pem_content(const char* pem) {
  if (pem == nullptr || *pem == '\0') return nullptr;
  return NewCert(Certificate::CreateFromPemContent(pem));
}
qmo_cert_t* qmo_cert_import_x509(const uint8_t* der, size_t length) {
  return NewCert(Certificate::CreateFromData(der, length));
}
void qmo_cert_destroy(qmo_cert_t* cert) { delete cert; }

// Builds the name just to measure it, and qmo_cert_get_issuer_name builds it again. The buffer
// needs one byte more than this size.
size_t qmo_cert_get_issuer_name_size(qmo_cert_t* cert) { return cert ? cert->cert->IssuerName().size() : 0; }
int qmo_cert_get_issuer_name(qmo_cert_t* cert, char* dest, size_t capacity) {
  if (!cert || dest == nullptr) return 0;
  const std::string name = cert->cert->IssuerName();
  // The terminating zero counts: a 5-character name needs a capacity of 6. An empty name still
  // succeeds and writes only the zero.
  if (capacity < name.size() + 1) return 0;
  std::memcpy(dest, name.c_str(), name.size() + 1);
  return 1;
}

int qmo_cert_verify_host(qmo_cert_t* cert, const char* host, int count, const char* const* hosts) {
  // |host| is mandatory: when it is null or empty the answer is 0 and |hosts| is not looked at,
  // even if an entry there would match.
  if (!cert || host == nullptr || *host == '\0') return 0;
  if (cert->cert->VerifyHost(host)) return 1;
  // A null |hosts| or a |count| of zero or less leaves only the main host to decide.
  for (int i = 0; hosts != nullptr && i < count; ++i) {
    if (hosts[i] != nullptr && cert->cert->VerifyHost(hosts[i])) return 1;
  }
  return 0;
}

int qmo_cert_verify_signature(qmo_cert_t* cert, const uint8_t* data, size_t data_length, const uint8_t* signature,
                              size_t signature_length) {
  // Empty data or an empty signature counts as not verified, without asking the certificate.
  if (!cert || data == nullptr || data_length == 0 || signature == nullptr || signature_length == 0) return 0;
  return cert->cert->VerifySignature(std::string_view(reinterpret_cast<const char*>(data), data_length),
                                     std::string_view(reinterpret_cast<const char*>(signature), signature_length))
             ? 1
             : 0;
}

// Encodes the certificate in full to learn its size, so 0 also means that the encoding failed.
size_t qmo_cert_get_x509_size(qmo_cert_t* cert) { return cert ? cert->cert->Export().size() : 0; }
// Returns a flag, not a length; the caller gets the number of bytes from qmo_cert_get_x509_size.
int qmo_cert_export_x509(qmo_cert_t* cert, uint8_t* dest, size_t capacity) {
  if (!cert || dest == nullptr || capacity == 0) return 0;
  const std::vector<uint8_t> der = cert->cert->Export();
  // A certificate cut at the capacity is unusable: report it instead of copying part of it.
  if (der.empty() || capacity < der.size()) return 0;
  std::memcpy(dest, der.data(), der.size());
  return 1;
}

qmo_trust_t* qmo_trust_create(const char* const* pems, size_t count, const char* host, size_t host_length) {
  // A null |host| is accepted only with length 0 and becomes an empty string below.
  if (pems == nullptr || count == 0 || (host == nullptr && host_length != 0)) return nullptr;
  std::vector<std::string> chain;
  chain.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // One null entry rejects the whole chain; skipping it would shift the certificates after it.
    if (pems[i] == nullptr) return nullptr;
    // The texts are copied into |chain|, in the caller's order.
    chain.emplace_back(pems[i]);
  }
  auto trust = TrustManager::CreateFromCerts(chain, host ? std::string(host, host_length) : std::string());
  return trust ? new qmo_trust_t{std::move(trust)} : nullptr;
}
void qmo_trust_destroy(qmo_trust_t* trust) { delete trust; }
int32_t qmo_trust_evaluate(qmo_trust_t* trust) {
  if (!trust) return -1;
  // Evaluate must run first, because Ran and Error report on that run. Ran separates a chain that
  // was checked and failed, which gives its code, from a check that could not take place, which
  // gives -1.
  if (trust->trust->Evaluate()) return 0;
  return trust->trust->Ran() ? trust->trust->Error() : -1;
}

const char* qmo_cert_get_godaddy_root_ca(void) { return internal::GoDaddyRootG2(); }
const char* qmo_cert_get_digi_cert_global_root_ca(void) { return internal::DigiCertGlobalRootCA(); }
const char* qmo_cert_get_digi_cert_global_root_g2(void) { return internal::DigiCertGlobalRootG2(); }
const char* qmo_cert_get_aaa_certificate_services_root_ca(void) { return internal::AAACertificateServicesRootCA(); }
const char* qmo_cert_get_global_sign_root_ca_r3(void) { return internal::GlobalSignRootCAR3(); }
const char* qmo_cert_get_on_premises_root_ca(void) { return internal::OnPremisesRootCA(); }
const char* qmo_cert_get_all_root_ca(void) { return internal::AllRootCa(); }
int qmo_cert_set_on_premises_root_ca(const char* pem) {
  // Null and empty both become the empty string, so either one clears the root.
  return internal::SetOnPremisesRootCA(pem ? std::string(pem) : std::string()) ? 1 : 0;
}

}  // extern "C"
