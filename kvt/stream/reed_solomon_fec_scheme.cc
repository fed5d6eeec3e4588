/*
 * Encodes a group of sources into repair symbols and rebuilds missing sources from them. Both
 * directions lay the group out as equal-sized buffers, sources first and repairs after them, and
 * pass the coder an array of pointers in that order. An empty result stands for every failure, and
 * Decode also returns one when no source was missing.
 */
#include "kvt/stream/reed_solomon_fec_scheme.h"

#include <cstring>

#include "kvt/base/rs_codec.h"
#include "kvt/base/rs_mds.h"

namespace quaro::kvt {

// The field tables are process-wide and shared by the streams of every thread: they are built
// once, never rebuilt under a coder that is reading them.
ReedSolomonFecScheme::ReedSolomonFecScheme() { RsFecInitializer::Instance(); }

std::vector<MemSliceSpanWithCtx> ReedSolomonFecScheme::Encode(const std::vector<MemSliceSpanWithCtx>& sources,
                                                              uint16_t repair_count) {
  const size_t k = sources.size();
  // Both counts are added as size_t, so a large |repair_count| cannot wrap past the limit on the
  // group.
  if (k == 0 || repair_count == 0 || k + repair_count > static_cast<size_t>(kMaxRsPackets)) return {};
  const uint32_t longest = GetMaxSize(sources);
  if (longest > kMaxSymbolSize) return {};
  // Each symbol is two bytes longer than the longest source: sources of 100 and 40 bytes both
  // become buffers of 102.
  const uint32_t size = longest + 2;
  std::vector<memory::MemSlice> buffers;
  std::vector<uint8_t*> packets;
  for (const MemSliceSpanWithCtx& source : sources) {
    buffers.push_back(CreatePaddedBuffer(source, size));
    if (buffers.back().Empty()) return {};
  }
  for (uint16_t i = 0; i < repair_count; ++i) {
    buffers.emplace_back(memory::MemBuf::Create(size), size);
    std::memset(buffers.back().Data(), 0, size);
  }
  for (memory::MemSlice& buffer : buffers) packets.push_back(buffer.Data());
  if (rs_packet_encode3(packets.data(), static_cast<int>(size), static_cast<int>(k), repair_count) != 0) return {};
  std::vector<MemSliceSpanWithCtx> repairs;
  // The repairs start at index k, behind the padded sources, which are dropped with |buffers|.
  for (size_t i = k; i < buffers.size(); ++i) repairs.emplace_back(memory::MemSliceSpan(std::move(buffers[i])));
  return repairs;
}

std::vector<MemSliceSpanWithCtx> ReedSolomonFecScheme::Decode(const std::vector<MemSliceSpanWithCtx>& sources,
                                                              const std::vector<MemSliceSpanWithCtx>& repairs) {
  const size_t k = sources.size();
  const size_t m = repairs.size();
  // The symbol size comes from the repairs, since the longest source may be the missing one.
  const uint32_t size = GetMaxSize(repairs);
  if (size < 2 || k == 0 || k + m > static_cast<size_t>(kMaxRsPackets)) return {};
  std::vector<memory::MemSlice> buffers;
  std::vector<int> erased;
  for (const MemSliceSpanWithCtx& source : sources) {
    // An empty span marks a missing symbol; it still takes a zeroed buffer and a flag of 1, so
    // that |buffers| and |erased| keep matching indexes.
    if (source.Total() == 0) {
      buffers.emplace_back(memory::MemBuf::Create(size), size);
      std::memset(buffers.back().Data(), 0, size);
      erased.push_back(1);
    } else {
      buffers.push_back(CreatePaddedBuffer(source, size));
      if (buffers.back().Empty()) return {};
      erased.push_back(0);
    }
  }
  for (const MemSliceSpanWithCtx& repair : repairs) {
    if (repair.Total() == 0) {
      buffers.emplace_back(memory::MemBuf::Create(size), size);
      std::memset(buffers.back().Data(), 0, size);
      erased.push_back(1);
    } else {
      // Every repair symbol of a group has the same length; another one cannot be decoded with.
      if (repair.Total() != size) return {};
      buffers.emplace_back(repair.CloneSpannedMem(), size);
      erased.push_back(0);
    }
  }
  std::vector<uint8_t*> packets;
  for (memory::MemSlice& buffer : buffers) packets.push_back(buffer.Data());
  if (rs_packet_decode3(packets.data(), static_cast<int>(size), static_cast<int>(k), static_cast<int>(m),
                        erased.data()) != 0) {
    return {};
  }
  std::vector<MemSliceSpanWithCtx> rebuilt;
  // Only the missing sources are returned, in group order and without their positions: with
  // sources 1 and 3 missing, entry 0 is source 1 and entry 1 is source 3.
  for (size_t i = 0; i < k; ++i) {
    if (erased[i] == 0) continue;
    if (!RemovePaddedBytes(&buffers[i])) return {};
    rebuilt.emplace_back(memory::MemSliceSpan(std::move(buffers[i])));
  }
  return rebuilt;
}

}  // namespace quaro::kvt
