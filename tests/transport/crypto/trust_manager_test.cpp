// Trust evaluation of generated chains, checked against `openssl verify -CAfile` on the same
// certificates, with the test root set as the deployment's on-premises root.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/OpenSslTool.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "transport/utils/crypto/qmo_cert.h"

namespace {

using xq::test::CertificateSpec;
using xq::test::TestCa;
using xq::test::TestCertificate;

// One row of the comparison. The chain and the openssl bundle are listed apart because openssl
// gets the leaf as its own argument, so the two lists need not match.
struct TrustCase {
  std::string name;
  std::vector<std::string> chain;      // leaf first, as a server sends it
  std::vector<std::string> untrusted;  // what openssl gets besides the leaf
  int32_t expected;                    // our code; openssl must report the same
  std::string host;                    // checked with qmo_cert_verify_host and -verify_hostname
  bool host_matches;
};

class TrustEvaluationTest : public testing::Test {
 protected:
  // The root is set through a free function and not on an object of the fixture, so it outlives a
  // test unless TearDown clears it. A failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_EQ(qmo_cert_set_on_premises_root_ca(root_.certificate().cert_pem.c_str()), 1); }
  void TearDown() override { qmo_cert_set_on_premises_root_ca(nullptr); }

  // The pointers borrow from the strings in chain, which must stay alive until the trust object is
  // created. 9 is the length of "localhost". The name does not affect the result: the "wrong name"
  // row still expects 0.
  int32_t Evaluate(const std::vector<std::string>& chain) {
    std::vector<const char*> pems;
    for (const auto& pem : chain) pems.push_back(pem.c_str());
    qmo_trust_t* trust = qmo_trust_create(pems.data(), pems.size(), "localhost", 9);
    EXPECT_NE(trust, nullptr);
    const int32_t result = qmo_trust_evaluate(trust);
    qmo_trust_destroy(trust);
    return result;
  }

  // Verifies only the chain when host is empty, otherwise the chain and the name together. The
  // leaf is taken from the front of the chain, so a row needs at least one certificate.
  int OpensslVerify(const TrustCase& c, const std::string& host) {
    xqtest::TempDir dir;
    xq::test::WriteFile(dir.file("root.pem"), root_.certificate().cert_pem);
    xq::test::WriteFile(dir.file("leaf.pem"), c.chain.front());
    std::vector<std::string> args = {"verify", "-CAfile", dir.file("root.pem")};
    if (!c.untrusted.empty()) {
      std::string bundle;
      for (const auto& pem : c.untrusted) bundle += pem;
      xq::test::WriteFile(dir.file("untrusted.pem"), bundle);
      args.insert(args.end(), {"-untrusted", dir.file("untrusted.pem")});
    }
    if (!host.empty()) args.insert(args.end(), {"-verify_hostname", host});
    args.push_back(dir.file("leaf.pem"));
    const auto run = xq::test::RunOpenSslCaptured(args);
    // Both output streams are joined, so the code is found whichever one openssl writes it to.
    return xq::test::OpensslVerifyCode(run.out + run.err);
  }

  // GoogleTest builds a new fixture for each test, so every test has its own root.
  TestCa root_{"XQ Trust Root"};
};

TEST_F(TrustEvaluationTest, AgreesWithOpensslVerify) {
  const TestCa intermediate = root_.IssueIntermediate("XQ Trust Intermediate");
  const TestCa stranger_root("XQ Stranger Root");
  const TestCa stranger = stranger_root.IssueIntermediate("XQ Stranger Intermediate");
  const std::string inter = intermediate.certificate().cert_pem;
  const std::string root = root_.certificate().cert_pem;
  CertificateSpec self_spec;
  self_spec.common_name = "localhost";
  self_spec.dns_names = {"localhost"};
  const std::string self_signed = xq::test::SelfSigned(self_spec).cert_pem;
  const std::string stranger_leaf = stranger.Localhost().cert_pem;

  const std::vector<TrustCase> cases = {
      {"valid", {intermediate.Localhost().cert_pem, inter}, {inter}, 0, "localhost", true},
      {"issued by the root", {root_.Localhost().cert_pem}, {}, 0, "127.0.0.1", false},
      {"expired", {intermediate.ExpiredLocalhost().cert_pem, inter}, {inter}, 10, "", false},
      {"wrong name", {intermediate.WrongName().cert_pem, inter}, {inter}, 0, "localhost", false},
      {"wildcard", {intermediate.Wildcard("xq.test").cert_pem, inter}, {inter}, 0, "a.xq.test", true},
      {"wildcard two labels deep", {intermediate.Wildcard("xq.test").cert_pem, inter}, {inter}, 0, "a.b.xq.test",
       false},
      // A self-signed root sent along is dropped; the trusted copy anchors the chain.
      {"trusted root sent along", {intermediate.Localhost().cert_pem, inter, root}, {inter}, 0, "", false},
      // An untrusted root sent along does not make its chain trusted.
      {"foreign root sent along",
       {stranger_leaf, stranger.certificate().cert_pem, stranger_root.certificate().cert_pem},
       {stranger.certificate().cert_pem},
       20,
       "",
       false},
      {"partial chain", {intermediate.Localhost().cert_pem}, {}, 20, "", false},
      {"self-signed leaf", {self_signed}, {}, 18, "", false},
  };
  // Both verifiers are compared with the same literal and not with each other, so an error they
  // shared would still show up.
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Evaluate(c.chain), c.expected);
    EXPECT_EQ(OpensslVerify(c, ""), c.expected);
    // Rows without a host test the chain alone, and their host_matches is not read.
    if (c.host.empty()) continue;
    qmo_cert_t* leaf = qmo_cert_import_pem_content(c.chain.front().c_str());
    EXPECT_EQ(qmo_cert_verify_host(leaf, c.host.c_str(), 0, nullptr), c.host_matches ? 1 : 0);
    qmo_cert_destroy(leaf);
    // With a host, openssl reports 0 only if chain and name both pass. The rows that name a host
    // all expect 0 for the chain, so a non-zero code here comes from the name. For example,
    // "a.b.xq.test" fails because the wildcard covers one label.
    EXPECT_EQ(OpensslVerify(c, c.host) == 0, c.host_matches);
  }
}

// The same chain goes from 0 to 20 when the setting is cleared, which shows that the trust came
// from the setting and not from the certificates sent.
TEST_F(TrustEvaluationTest, TestRootIsTrustedOnlyAsTheOnPremisesRoot) {
  const std::vector<std::string> chain = {root_.Localhost().cert_pem};
  EXPECT_EQ(Evaluate(chain), 0);
  qmo_cert_set_on_premises_root_ca(nullptr);
  EXPECT_EQ(Evaluate(chain), 20);
}

TEST_F(TrustEvaluationTest, RefusesChainsThatDoNotParse) {
  const std::string good = root_.Localhost().cert_pem;
  // The markers are well formed but the text between them is no certificate. One such entry
  // refuses the whole chain, even after a good leaf.
  const char* mixed[] = {good.c_str(), "-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n"};
  EXPECT_EQ(qmo_trust_create(mixed, 2, nullptr, 0), nullptr);
  EXPECT_EQ(qmo_trust_create(mixed, 0, nullptr, 0), nullptr);
  EXPECT_EQ(qmo_trust_create(nullptr, 1, nullptr, 0), nullptr);
  EXPECT_EQ(qmo_trust_evaluate(nullptr), -1);
}

}  // namespace
