/*
 * Builds the exact bytes a proof signature covers and creates the verifier that checks one. Signer
 * and verifier must produce identical content, since a single differing byte makes the signature
 * fail.
 */
#include "kvt/crypto/proof_verifier.h"

#include <array>
#include <cstdint>

#include "kvt/crypto/system_proof_verifier.h"
#include "transport/utils/crypto/digest.h"

namespace quaro::kvt {

namespace {

// The three parts of the signature prefix, in order: 64 spaces, a context text naming what the
// signature is for (signer and verifier use the same 27 characters) and a zero byte.
constexpr std::string_view kKvtSignatureInitialPadding =
    "                                                                ";
constexpr std::string_view kKvtSignatureContextString = "KVT server config signature";
constexpr char kKvtSignatureNullByte = '\0';
static_assert(kKvtSignatureInitialPadding.size() == 64);
static_assert(kKvtSignatureContextString.size() == 27);
// 64 spaces, 27 characters and 1 zero byte make 92; changing the text's length means changing the
// constant in the header too.
static_assert(kKvtSignatureInitialPadding.size() + kKvtSignatureContextString.size() + 1 == kKvtSignaturePrefixSize);

// Filled at compile time: spaces at 0 to 63, the text at 64 to 90, the zero byte at 91.
constexpr std::array<char, kKvtSignaturePrefixSize> kKvtSignaturePrefixBytes = [] {
  std::array<char, kKvtSignaturePrefixSize> bytes{};
  size_t at = 0;
  for (char c : kKvtSignatureInitialPadding) bytes[at++] = c;
  for (char c : kKvtSignatureContextString) bytes[at++] = c;
  bytes[at] = kKvtSignatureNullByte;
  return bytes;
}();

}  // namespace

constexpr std::string_view kKvtSignaturePrefix(kKvtSignaturePrefixBytes.data(), kKvtSignaturePrefixBytes.size());

std::string ProofSignedContent(std::string_view client_hello, std::string_view server_config) {
  auto digest = utils::crypto::internal::Digest::Create(utils::crypto::internal::kDigestSha256, false, nullptr, 0);
  // An empty result means the digest could not be made; real content has at least 92 + 32 = 124
  // bytes.
  if (!digest) return std::string();
  digest->Update(reinterpret_cast<const uint8_t*>(client_hello.data()), client_hello.size());
  uint8_t hash[32];
  digest->Final(hash);
  // The view carries its length, so the zero byte at its end is copied too. Prefix and hash have
  // fixed sizes, so the configuration always starts at byte 124.
  std::string content(kKvtSignaturePrefix);
  content.append(reinterpret_cast<const char*>(hash), sizeof(hash));
  content.append(server_config);
  return content;
}

ProofVerifier* ProofVerifier::Create() { return new SystemProofVerifier(); }

}  // namespace quaro::kvt
