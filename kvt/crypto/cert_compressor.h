// The compressed form of a certificate chain in the server's handshake reply: certificates the
// client holds become their 8-byte hash, the rest are deflated with zlib against a preset
// dictionary of the held certificates and a table of substrings common in certificates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/crypto/common_cert_sets.h"

namespace quaro::kvt {

class CertCompressor {
 public:
  // The largest uncompressed block a compressed chain may declare; the certificates a chain names
  // by hash or set index, counted as in that block, may not add up to more either.
  static constexpr size_t kMaxUncompressedSize = 128 * 1024;
  // The length of the published table of common certificate substrings.
  static constexpr size_t kCommonCertSubstringsSize = 1484;

  // Returns the compressed form of |chain| for a client holding the certificates whose hashes
  // are |client_cached_cert_hashes| (8 little-endian bytes each) and the common sets
  // |client_common_set_hashes| of |common_sets| (may be null); empty on failure.
  static std::string CompressChain(const std::vector<std::string>& chain, std::string_view client_common_set_hashes,
                                   std::string_view client_cached_cert_hashes, const CommonCertSets* common_sets);
  // Rebuilds into |out_chain| the chain of |compressed|, taking held certificates from
  // |cached_certs| and common ones from |common_sets| (may be null); false on any malformed,
  // oversized or unresolvable input (|out_chain| then partly filled).
  static bool DecompressChain(std::string_view compressed, const std::vector<std::string>& cached_certs,
                              const CommonCertSets* common_sets, std::vector<std::string>* out_chain);

  // Installs |table| as the common-substring part of the preset dictionary; it must be the
  // published 1,484-byte table (begins 04 02 30 00 30 1D, ends 2F 2F 73), else false and nothing
  // changes. Peers must use the same table; until one is installed the dictionary holds only the
  // certificates. Call before the engine starts.
  static bool SetCommonCertSubstrings(std::string_view table);
  // Returns the installed common-substring table (empty when none).
  static std::string_view CommonCertSubstrings();
};

}  // namespace quaro::kvt
