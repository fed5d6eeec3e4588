#include "transport/transport/transport_types.h"

namespace quaro::transport {

const char* CertVerifyCodeToString(CertVerifyCode code) {
  static const char* const kNames[] = {
      "VerifyOk",      "CertSignatureFailure", "CertNotYetValid", "CertHasExpired",
      "UnableToVerifyLeafSignature", "InvalidCa", "CertUntrusted", "CertRejected",
      "HostnameMismatch", "InvalidCall", "IssuerLookupError", "KvtCertError"};
  if (code < 0 || code > 11) return "Unknown";
  return kNames[code];
}

// The verification results are the qmo TLS engine's codes (the X.509 numbering it reports).
CertVerifyCode CertVerifyCodeFromVerifyResult(long long verify_result) {
  switch (verify_result) {
    case 7: return 1;
    case 9: return 2;
    case 10: return 3;
    case 21: return 4;
    case 24: return 5;
    case 27: return 6;
    case 28: return 7;
    case 62: return 8;
    case 64: return 8;  // an IP address the certificate does not name is a name mismatch
    case 65: return 9;
    case 66: return 10;
    default: return kVerifyOk;
  }
}

}  // namespace quaro::transport
