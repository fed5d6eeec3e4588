// The packet numbers an encrypter has sealed under its current key, kept as ranges. The packet
// encrypters consult it so that no nonce (or CBC IV) is ever used twice under one key, however
// the packet numbers of several paths or a wrapped 24-bit counter happen to fall.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace quaro::kvt {

class SealedPacketNumbers {
 public:
  SealedPacketNumbers() = default;
  SealedPacketNumbers(const SealedPacketNumbers&) = delete;
  SealedPacketNumbers& operator=(const SealedPacketNumbers&) = delete;

  // Records |packet_number| as sealed; false, and nothing recorded, when it was sealed before.
  bool Insert(uint64_t packet_number);
  // Returns whether |packet_number| has been sealed.
  bool Contains(uint64_t packet_number) const;
  // Forgets every number (a new key was installed).
  void Clear() { ranges_.clear(); }
  // Returns the number of disjoint ranges held.
  size_t range_count() const { return ranges_.size(); }

 private:
  // First number of a range -> its last number (inclusive); ranges never touch or overlap.
  std::map<uint64_t, uint64_t> ranges_;
};

}  // namespace quaro::kvt
