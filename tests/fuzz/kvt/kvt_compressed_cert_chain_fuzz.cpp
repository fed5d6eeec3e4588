// Decompresses arbitrary bytes as a server's compressed certificate chain against two held
// certificates; a chain that decompresses must survive compressing and decompressing again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/crypto/cert_compressor.h"
#include "kvt/crypto/crypto_utils.h"

namespace {

// Each certificate adds its 64-bit FNV-1a hash as eight bytes, lowest byte first, in list order:
// two certificates give 16 bytes, and a hash of 0x0102030405060708 starts with 08.
std::string HashesOf(const std::vector<std::string>& certs) {
  std::string hashes;
  for (const auto& cert : certs) {
    const uint64_t hash = quaro::kvt::CryptoUtils::FNV1a_64_Hash(cert);
    for (int i = 0; i < 8; ++i) hashes.push_back(static_cast<char>(hash >> (8 * i)));
  }
  return hashes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quaro::kvt::CertCompressor;
  static const std::vector<std::string> held = {"held certificate one", "held certificate two"};
  std::vector<std::string> chain;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Input that does not decompress is an ordinary outcome and ends the run; only an accepted chain
  // is checked further.
  if (!CertCompressor::DecompressChain(input, held, nullptr, &chain)) return 0;
  const std::string again = CertCompressor::CompressChain(chain, "", HashesOf(held), nullptr);
  std::vector<std::string> round_trip;
  // An empty result counts as failed compression, and the comparison covers the number, order and
  // bytes of the certificates.
  if (again.empty() || !CertCompressor::DecompressChain(again, held, nullptr, &round_trip) || round_trip != chain) {
    __builtin_trap();
  }
  return 0;
}
