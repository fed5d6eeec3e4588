// A provider of well-known certificate sets, which lets a compressed chain name a certificate by
// set and index. Nothing in this system provides one, so such entries are never written and are
// refused when read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quaro::kvt {

class CommonCertSets {
 public:
  virtual ~CommonCertSets() = default;
  // Returns the hashes of the sets held, 8 little-endian bytes each.
  virtual std::string_view GetCommonHashes() const = 0;
  // Returns certificate |index| of set |hash|; empty when there is none.
  virtual std::string_view GetCert(uint64_t hash, uint32_t index) const = 0;
  // Finds |cert| in one of the sets named by |common_set_hashes|; true with |out_hash| and
  // |out_index| set when found.
  virtual bool MatchCert(std::string_view cert, std::string_view common_set_hashes, uint64_t* out_hash,
                         uint32_t* out_index) const = 0;
};

}  // namespace quaro::kvt
