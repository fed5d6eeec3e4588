// Host-name matching of certificate names, including the one-label rule for "*".
#include "transport/utils/crypto/hostname_validation.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <string>

#include "tests/support/TestCertificates.h"

namespace {

using quaro::utils::crypto::internal::MatchHostnamePattern;
using quaro::utils::crypto::internal::validate_hostname;

// One row of the table: a name as it stands in a certificate, the host asked for, and whether the
// two should match.
struct PatternCase {
  const char* pattern;
  const char* host;
  bool match;
};

class HostnamePatternTest : public testing::TestWithParam<PatternCase> {};

TEST_P(HostnamePatternTest, MatchesAsCertificateNameRulesSay) {
  const PatternCase& c = GetParam();
  EXPECT_EQ(MatchHostnamePattern(c.pattern, c.host), c.match) << c.pattern << " vs " << c.host;
}

// In "*.l2.l3" the star takes the label "x" and the rest, ".l2.l3", must be equal. "*.l3" has too
// few labels for a wildcard, so it matches only the literal host "*.l3". Case is ignored in "FOO"
// against "*o", but not in the part after a wildcard label.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostnamePatternTest,
    testing::Values(PatternCase{"Example.COM", "example.com", true},
                    PatternCase{"\xc3\x84.example.com", "\xc3\xa4.example.com", false},  // non-ASCII case differs
                    PatternCase{"*.l2.l3", "x.l2.l3", true}, PatternCase{"*.l2.l3", "l2.l3", false},
                    // "*" stands for one label only.
                    PatternCase{"*.l2.l3", "a.b.l2.l3", false}, PatternCase{"*.l3", "x.l3", false},
                    PatternCase{"*.l3", "*.l3", true}, PatternCase{"xn--*.l2.l3", "xn--abc.l2.l3", false},
                    PatternCase{"f*.l2.l3", "foo.l2.l3", true}, PatternCase{"f*.l2.l3", "f1.l2.l3", true},
                    PatternCase{"f*.l2.l3", "g.l2.l3", false}, PatternCase{"*o.l2.l3", "FOO.l2.l3", true},
                    PatternCase{"f*o.l2.l3", "fo.l2.l3", false},  // the "*" needs a character
                    PatternCase{"*.l2.l3", "x.l2.L3", false},      // the part after the label compares exactly
                    PatternCase{"l2*.l3", "x.l2.l3", false}, PatternCase{"", "x", false},
                    PatternCase{"x", "", false}));

// A self-signed leaf carrying |alt_names| as its subject alternative name extension.
X509* CertificateWithAltNames(const std::string& common_name, GENERAL_NAMES* alt_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The stored version counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid from now for 86400 seconds, which is one day.
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  // This pointer refers to the name inside the certificate, so the entry added next changes the
  // certificate directly.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Copies the subject, so it has to follow the common name entry; equal names make the
  // certificate self-issued.
  X509_set_issuer_name(cert, name);
  if (alt_names) X509_add1_ext_i2d(cert, NID_subject_alt_name, alt_names, 0, 0);
  // Signing comes last because the signature covers all fields set above.
  X509_sign(cert, key, EVP_sha256());
  EVP_PKEY_free(key);
  // The function takes over alt_names: the extension holds an encoded copy, and freeing null is
  // allowed. The caller frees the returned certificate.
  GENERAL_NAMES_free(alt_names);
  return cert;
}

GENERAL_NAMES* Names(int type, const std::string& value) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_OCTET_STRING* text = ASN1_OCTET_STRING_new();
  // The explicit size keeps zero bytes inside the value.
  ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()));
  // Ownership moves inwards from here: the name takes the text and the list takes the name, so
  // only the list needs freeing.
  GENERAL_NAME_set0_value(name, type, text);
  sk_GENERAL_NAME_push(names, name);
  return names;
}

TEST(ValidateHostname, AltNamesOverrideTheCommonName) {
  // These four bytes are 127.0.0.1. The alternative name holds no DNS entry, yet its presence
  // alone must rule out the matching common name.
  X509* ip_only = CertificateWithAltNames("localhost", Names(GEN_IPADD, std::string("\x7f\0\0\x01", 4)));
  EXPECT_EQ(validate_hostname("localhost", ip_only), 1);
  X509_free(ip_only);

  X509* cn_only = CertificateWithAltNames("localhost", nullptr);
  // Without alternative names the common name decides, ignoring case. Here 0 means a match, 1 no
  // match and 4 unusable input.
  EXPECT_EQ(validate_hostname("LOCALHOST", cn_only), 0);
  EXPECT_EQ(validate_hostname("other", cn_only), 1);
  EXPECT_EQ(validate_hostname("", cn_only), 4);
  X509_free(cn_only);
  EXPECT_EQ(validate_hostname("localhost", nullptr), 4);
}

TEST(ValidateHostname, NameWithZeroByteIsMalformed) {
  // 8 characters, the zero byte and 9 more make 18. Read as a C string the name would end at
  // "good.com" and match, so the stored length has to be checked.
  X509* cert = CertificateWithAltNames("x", Names(GEN_DNS, std::string("good.com\0.evil.com", 18)));
  EXPECT_EQ(validate_hostname("good.com", cert), 3);
  X509_free(cert);
}

}  // namespace
