// The built-in trusted root certificates of the qmo_ layer as PEM texts: five public roots built
// into the library (assembled from their lines on first use, whatever the machine's own store
// holds), and the on-premises root, which a deployment sets. Used by trust evaluation and the TLS engine.
#pragma once

#include <string>

namespace quaro::utils::crypto::internal {

// Each getter returns a zero-terminated PEM text (empty when the certificate is not installed)
// that stays valid for the life of the process; repeated calls return the same pointer.
const char* GoDaddyRootG2();  // Go Daddy Class 2 Certification Authority
const char* DigiCertGlobalRootCA();
const char* DigiCertGlobalRootG2();
const char* AAACertificateServicesRootCA();
const char* GlobalSignRootCAR3();
// The deployment's own root; empty until SetOnPremisesRootCA gives one.
const char* OnPremisesRootCA();
// The six texts joined: Go Daddy Class 2, DigiCert Global Root CA, on-premises, AAA Certificate
// Services, DigiCert Global Root G2, GlobalSign Root CA - R3.
const char* AllRootCa();

// The text SetOnPremisesRootCA keeps of |pem|: its first PEM certificate block, each line ended
// by a line feed, carriage returns and blank lines dropped; empty when |pem| holds no block.
// Texts that differ only so name the same root.
std::string OnPremisesRootBlock(const std::string& pem);

// Sets the on-premises root to the PEM certificate |pem| (empty clears it); false, and nothing
// changed, when |pem| holds no certificate. Texts returned earlier stay valid.
bool SetOnPremisesRootCA(const std::string& pem);

}  // namespace quaro::utils::crypto::internal
