#include "kvt/crypto/proof_verifier.h"

#include <cstdint>

#include "kvt/crypto/system_proof_verifier.h"
#include "transport/utils/crypto/digest.h"

namespace quaro::kvt {

namespace {

// Names what the signature is for; signer and verifier use the same 27 characters.
constexpr std::string_view kKvtSignatureContextString = "KVT server config signature";
static_assert(kKvtSignatureContextString.size() == 27);

}  // namespace

const std::string& KvtSignaturePrefix() {
  static const std::string* prefix = [] {
    auto* text = new std::string(64, ' ');
    text->append(kKvtSignatureContextString);
    text->push_back('\0');
    return text;
  }();
  return *prefix;
}

std::string ProofSignedContent(std::string_view client_hello, std::string_view server_config) {
  auto digest = utils::crypto::internal::Digest::Create(utils::crypto::internal::kDigestSha256, false, nullptr, 0);
  if (!digest) return std::string();
  digest->Update(reinterpret_cast<const uint8_t*>(client_hello.data()), client_hello.size());
  uint8_t hash[32];
  digest->Final(hash);
  std::string content = KvtSignaturePrefix();
  content.append(reinterpret_cast<const char*>(hash), sizeof(hash));
  content.append(server_config);
  return content;
}

ProofVerifier* ProofVerifier::Create() { return new SystemProofVerifier(); }

}  // namespace quaro::kvt
