// Turns the payloads of a block-coding writer's frames into coded symbols: each payload becomes
// a source symbol of the open group, and when the group is full or has waited long enough the
// code adds its repair symbols, so that over many groups the stream sends the configured ratio
// of repair to source symbols. A frame too large for one stream frame becomes a whole-frame
// group of its pieces.
#pragma once

#include <cstdint>
#include <vector>

#include "kvt/base/mem_slice_span_with_ctx.h"
#include "kvt/stream/block_coding_frame_header.h"
#include "kvt/stream/block_coding_scheme.h"
#include "kvt/stream/fec_parameters.h"
#include "kvt/stream/serialized_symbol_vector.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class BlockCodingEncoder {
 public:
  static constexpr time::Time::Delta kDefaultMaxGroupDelay = time::Time::Delta::FromMilliseconds(100);

  // Codes with |scheme| (not owned); starts with one source and no repair per group.
  explicit BlockCodingEncoder(BlockCodingScheme* scheme);
  BlockCodingEncoder(const BlockCodingEncoder&) = delete;
  BlockCodingEncoder& operator=(const BlockCodingEncoder&) = delete;

  // True when |unique| sources with |redundancy| repairs per group are codable: 1 to 255
  // sources, at most 255 and at most 16 per source repairs.
  static bool RedundancyCheck(uint16_t unique, uint16_t redundancy);
  // Configures |unique| and |redundancy| for the next group (at once when the open group has no
  // symbol yet); false when RedundancyCheck refuses them.
  bool SetRedundancy(uint16_t unique, uint16_t redundancy);
  // Codes one frame's |payload| at |now| into |out|: a source symbol of the open group (plus the
  // group's repair symbols when it closes), or the payload unchanged when groups carry no repair.
  void EncodeTo(const MemSliceSpanWithCtx& payload, time::Time now, SerializedSymbolVector* out);
  // Codes |payload| as a whole-frame group of pieces of at most |piece_limit| bytes (with its
  // repair symbols) into |out|; only while no group is open.
  void EncodeGroupTo(const MemSliceSpanWithCtx& payload, uint32_t piece_limit, SerializedSymbolVector* out);
  // Closes the open group with its repair symbols into |out|.
  void FlushTo(SerializedSymbolVector* out);
  // Closes the open group into |out| when it is full or has waited beyond the group delay at |now|.
  void MaybeFlushTo(time::Time now, SerializedSymbolVector* out);
  // The repair symbols due when |new_sources| more sources close a group, keeping the ratio over
  // the symbols emitted since the settings last changed (at most 1 for XOR, at most 255).
  uint16_t CalculateRepairNum(uint16_t new_sources) const;
  // |new_sources| in the low 16 bits and in the next 16 the repair symbols a group of
  // |new_sources| sources gets (CalculateRepairNum, within what such a group may carry).
  uint32_t CalculateNextFec(uint16_t new_sources) const;
  // Stores the configured group settings (not adaptive) and the group delay in |out|.
  void GetFecParameters(FecParameters* out) const;

  void set_max_group_delay(time::Time::Delta delay) { max_group_delay_ = delay; }
  time::Time::Delta max_group_delay() const { return max_group_delay_; }
  // True while a group holds sources.
  bool HasOpenGroup() const { return !sources_.empty(); }
  // The header the next symbol gets.
  const BlockCodingFrameHeader& header() const { return header_; }
  uint16_t configured_unique() const { return configured_unique_; }
  uint16_t configured_redundancy() const { return configured_redundancy_; }

 private:
  void PrepareNextGroup();
  // The repair symbols a closing group of |k| sources gets: CalculateRepairNum(|new_sources|),
  // but never more than 16 per source, which the peer's decoder would refuse. Repairs owed
  // beyond that stay owed to the following groups.
  uint16_t RepairsForGroup(uint16_t k, uint16_t new_sources) const;
  // Passes |payload| through uncoded and starts the group anew (the group has no redundancy).
  void GenerateRawFrameTo(const MemSliceSpanWithCtx& payload, SerializedSymbolVector* out);
  // Appends |payload| as the open group's next source symbol and keeps it for the repairs.
  void GenerateSourceFrameTo(const MemSliceSpanWithCtx& payload, SerializedSymbolVector* out);
  void GenerateRepairFramesTo(SerializedSymbolVector* out);
  void AppendSymbol(const MemSliceSpanWithCtx& symbol, SerializedSymbolVector* out);

  BlockCodingScheme* scheme_;
  BlockCodingFrameHeader header_;
  std::vector<MemSliceSpanWithCtx> sources_;
  time::Time group_start_time_;
  time::Time::Delta max_group_delay_ = kDefaultMaxGroupDelay;
  uint16_t active_unique_ = 1;
  uint16_t active_redundancy_ = 0;
  uint16_t configured_unique_ = 1;
  uint16_t configured_redundancy_ = 0;
  uint64_t sources_emitted_ = 0;
  uint64_t repairs_emitted_ = 0;
};

}  // namespace quaro::kvt
