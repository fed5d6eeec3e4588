/*
 * Decides whether a server's proof holds for a host name. The checks run in a fixed order, and the
 * first one that fails logs its reason and ends the call with false: SHA-256 is available, the
 * certificate list evaluates as trusted, the first certificate matches a wanted name, and that
 * certificate's key signed the content built from the client hello and the server config. The
 * first entry of the list is taken as the leaf, so the order of the certificates matters. No state
 * is kept between calls.
 */
#include "kvt/crypto/system_proof_verifier.h"

#include "kvt/base/kvt_logging.h"
#include "transport/base/string_utils.h"
#include "transport/utils/crypto/certificate.h"
#include "transport/utils/crypto/digest.h"
#include "transport/utils/crypto/trust_manager.h"

namespace quaro::kvt {

// Maps a trust result to a word for the log line in VerifyProof. A code without a case of its own
// falls to the default, and -1 is the value VerifyProof substitutes when the evaluation did not
// run. The results are string literals, so callers do not free them.
const char* SystemProofVerifier::TrustErrorReason(int code) {
  switch (code) {
    case 7:
      return "kCertSignatureFailure";
    case 9:
      return "kCertNotYetValid";
    case 10:
      return "kCertHasExpired";
    case 21:
      return "kUnableToVerifyLeafSignature";
    case 24:
      return "kInvalidCa";
    case 27:
      return "kCertUntrusted";
    case 28:
      return "kCertRejected";
    case 62:
      return "kHostnameMismatch";
    case 65:
      return "kInvalidCall";
    case 66:
      return "kIssuerLookupError";
    case -1:
      return "kTrustManagerError";
    default:
      return "kUnknowError";
  }
}

bool SystemProofVerifier::VerifyProof(const std::string& hostname, uint16_t /*port*/, std::string_view server_config,
                                      std::string_view client_hello, const std::vector<std::string>& certs,
                                      std::string_view signature, std::string* /*error_details*/,
                                      time::Time /*now*/, const std::vector<std::string>& verify_names) {
  using utils::crypto::internal::Certificate;
  using utils::crypto::internal::Digest;
  using utils::crypto::internal::TrustManager;

  // The digest is created just to see that SHA-256 can be had, and the result is not kept.
  if (!Digest::Create(utils::crypto::internal::kDigestSha256, false, nullptr, 0)) {
    KVT_LOG(1) << "Failed to create digest";
    return false;
  }
  if (certs.empty()) {
    KVT_LOG(1) << "Not found cert for proof material";
    return false;
  }
  auto trust = TrustManager::CreateFromCerts(certs, hostname);
  if (!trust) {
    KVT_LOG(1) << "Failed to verify certificates, error: " << -1;
    KVT_LOG(1) << "Fail to verify cert from remote";
    return false;
  }
  if (!trust->Evaluate()) {
    // Error() is read only if the evaluation ran; otherwise -1 is logged, with the reason
    // kTrustManagerError.
    const int code = trust->Ran() ? trust->Error() : -1;
    KVT_LOG(1) << "Failed to verify certificates, error: " << code << ", reason: " << TrustErrorReason(code);
    KVT_LOG(1) << "Fail to verify cert from remote";
    return false;
  }
  auto leaf = Certificate::CreateFromPemContent(certs.front());
  if (!leaf) {
    KVT_LOG(1) << "Fail to create system certificate handle";
    return false;
  }
  // Either the host name or one non-empty entry of |verify_names| has to match the leaf. With an
  // empty host name the result stays false and the list is not consulted, so the proof is refused.
  bool host_ok = !hostname.empty() && leaf->VerifyHost(hostname);
  if (!hostname.empty()) {
    for (const std::string& name : verify_names) host_ok = host_ok || (!name.empty() && leaf->VerifyHost(name));
  }
  if (!host_ok) {
    KVT_LOG(1) << "Fail to verify hostname: " << hostname << ", from content: " << base::BinaryToHexString(certs.front());
    return false;
  }
  // The signed content covers both the client hello and the server config, so a signature made for
  // another hello or another config does not verify. Empty content counts as a failure before the
  // signature is looked at.
  const std::string content = ProofSignedContent(client_hello, server_config);
  if (content.empty() || !leaf->VerifySignature(content, signature)) {
    KVT_LOG(1) << "Fail to verify signature: "
               << base::BinaryToHexString(strings::StringPiece(signature.data(), signature.size()))
               << ", from content: " << LogText(certs.front()) << ", client_hello: "
               << base::BinaryToHexString(strings::StringPiece(client_hello.data(), client_hello.size()))
               << ", server_config: "
               << base::BinaryToHexString(strings::StringPiece(server_config.data(), server_config.size()));
    return false;
  }
  return true;
}

}  // namespace quaro::kvt
