/*
 * Computes one parity symbol over a group of sources and uses it to restore a single lost one.
 * Encode and Decode both fold symbols into a working buffer through Xor, which also folds in each
 * symbol's length so that a shorter source can be told from its padding. Decode starts from the
 * repair symbol, and folding in the sources at hand cancels them out.
 */
#include "kvt/stream/xor_fec_scheme.h"

#include <cstring>

namespace quaro::kvt {

void XorFecScheme::FastXor(uint8_t* destination, const uint8_t* source, size_t length) {
  size_t i = 0;
  // Whole words go first, then single bytes: 19 bytes take two words and three bytes.
  for (; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, destination + i, sizeof(a));
    std::memcpy(&b, source + i, sizeof(b));
    a ^= b;
    std::memcpy(destination + i, &a, sizeof(a));
  }
  for (; i < length; ++i) destination[i] ^= source[i];
}

bool XorFecScheme::Xor(uint8_t* buffer, uint32_t size, const memory::MemSliceSpan& symbol) {
  // Refused before any byte changes; the size < 2 test comes first because size - 2 would wrap.
  if (size < 2 || symbol.Total() > size - 2) return false;
  uint32_t offset = 0;
  for (const memory::MemSlice& slice : symbol) {
    FastXor(buffer + offset, slice.Data(), slice.Length());
    offset += slice.Length();
  }
  const uint16_t length = static_cast<uint16_t>(symbol.Total());
  uint8_t length_bytes[2];
  std::memcpy(length_bytes, &length, 2);
  FastXor(buffer + size - 2, length_bytes, 2);
  return true;
}

std::vector<MemSliceSpanWithCtx> XorFecScheme::Encode(const std::vector<MemSliceSpanWithCtx>& sources,
                                                      uint16_t repair_count) {
  if (repair_count == 0 || sources.empty()) return {};
  const uint32_t longest = GetMaxSize(sources);
  if (longest > kMaxSymbolSize) return {};
  // With a longest source of 10 bytes, a 4-byte one changes bytes 0 to 3 and 10 to 11 of 12.
  const uint32_t size = longest + 2;
  memory::MemSlice repair(memory::MemBuf::Create(size), size);
  std::memset(repair.Data(), 0, size);
  for (const MemSliceSpanWithCtx& source : sources) {
    if (!Xor(repair.Data(), size, source)) return {};
  }
  std::vector<MemSliceSpanWithCtx> repairs;
  repairs.emplace_back(memory::MemSliceSpan(std::move(repair)));
  return repairs;
}

std::vector<MemSliceSpanWithCtx> XorFecScheme::Decode(const std::vector<MemSliceSpanWithCtx>& sources,
                                                      const std::vector<MemSliceSpanWithCtx>& repairs) {
  if (repairs.size() != 1 || repairs[0].Total() < 2) return {};
  const uint32_t size = repairs[0].Total();
  memory::MemSlice rebuilt(repairs[0].CloneSpannedMem(), size);
  size_t missing = 0;
  for (const MemSliceSpanWithCtx& source : sources) {
    // An empty entry marks the gap.
    if (source.Total() == 0) {
      ++missing;
    } else if (!Xor(rebuilt.Data(), size, source)) {
      return {};
    }
  }
  if (missing != 1 || !RemovePaddedBytes(&rebuilt)) return {};
  std::vector<MemSliceSpanWithCtx> result;
  result.emplace_back(memory::MemSliceSpan(std::move(rebuilt)));
  return result;
}

}  // namespace quaro::kvt
