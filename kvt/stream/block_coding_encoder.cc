/*
 * Collects payloads under one running header and works out how many repairs each group owes.
 * EncodeTo adds a source to the open group and closes it through GenerateRepairFramesTo once it is
 * full or too old; FlushTo and MaybeFlushTo close it from outside, and EncodeGroupTo builds a
 * whole group in a single call. Closing goes through PrepareNextGroup, which moves to the next
 * group id and adopts the configured settings. The emitted counters outlive the group, so repairs
 * held back by rounding or a cap are made up later.
 */
#include "kvt/stream/block_coding_encoder.h"

#include <algorithm>

#include "kvt/stream/stream_data_slicer.h"

namespace quaro::kvt {

using time::Time;

BlockCodingEncoder::BlockCodingEncoder(BlockCodingScheme* scheme) : scheme_(scheme) { PrepareNextGroup(); }

bool BlockCodingEncoder::RedundancyCheck(uint16_t unique, uint16_t redundancy) {
  return unique >= 1 && unique <= kMaxSymbols && redundancy <= kMaxSymbols &&
         redundancy <= kMaxRepairsPerSource * unique;
}

bool BlockCodingEncoder::SetRedundancy(uint16_t unique, uint16_t redundancy) {
  if (!RedundancyCheck(unique, redundancy)) return false;
  configured_unique_ = unique;
  configured_redundancy_ = redundancy;
  // While no symbol is numbered the settings can change at once; otherwise the open group keeps
  // its k and its ratio until it closes.
  if (header_.index == 0) PrepareNextGroup();
  return true;
}

void BlockCodingEncoder::PrepareNextGroup() {
  group_start_time_ = Time();
  sources_.clear();
  // An id is used up only once a symbol was numbered, so raw frames and setting changes between
  // groups leave no gaps in the ids.
  if (header_.index > 0) {
    header_.index = 0;
    ++header_.group_id;
  }
  // The ratio is measured from zero after a change, since totals gathered under the old settings
  // would show a false debt or surplus.
  if (configured_unique_ != active_unique_ || configured_redundancy_ != active_redundancy_) {
    sources_emitted_ = 0;
    repairs_emitted_ = 0;
  }
  header_.k = configured_unique_;
  header_.m = configured_redundancy_;
  active_unique_ = configured_unique_;
  active_redundancy_ = configured_redundancy_;
}

uint16_t BlockCodingEncoder::CalculateRepairNum(uint16_t new_sources) const {
  if (active_unique_ == 0) return 0;
  // With 2 repairs per 5 sources, groups that close at 3 sources get 3*2/5 = 1, then 6*2/5 - 1 =
  // 1, and the fifth gets 15*2/5 - 4 = 2, so rounding evens out over the groups.
  const int64_t due = static_cast<int64_t>((sources_emitted_ + new_sources) * active_redundancy_ / active_unique_);
  int64_t repairs = due - static_cast<int64_t>(repairs_emitted_);
  if (scheme_->GetType() == BlockCodingScheme::kXor && repairs >= 2) repairs = 1;
  return static_cast<uint16_t>(std::clamp<int64_t>(repairs, 0, kMaxSymbols));
}

uint16_t BlockCodingEncoder::RepairsForGroup(uint16_t k, uint16_t new_sources) const {
  const uint32_t most = static_cast<uint32_t>(kMaxRepairsPerSource) * k;
  return static_cast<uint16_t>(std::min<uint32_t>(CalculateRepairNum(new_sources), most));
}

uint32_t BlockCodingEncoder::CalculateNextFec(uint16_t new_sources) const {
  return new_sources | (static_cast<uint32_t>(RepairsForGroup(new_sources, new_sources)) << 16);
}

void BlockCodingEncoder::AppendSymbol(const MemSliceSpanWithCtx& symbol, SerializedSymbolVector* out) {
  MemSliceSpanWithCtx coded;
  if (BlockCodingScheme::SerializeTo(symbol, header_, &coded)) out->symbols.push_back(std::move(coded));
  // The index advances even when serializing fails, so later symbols keep their own position in
  // the group.
  ++header_.index;
}

void BlockCodingEncoder::EncodeTo(const MemSliceSpanWithCtx& payload, Time now, SerializedSymbolVector* out) {
  if (header_.m == 0) {
    GenerateRawFrameTo(payload, out);
    return;
  }
  GenerateSourceFrameTo(payload, out);
  if (!group_start_time_.IsInitialized()) group_start_time_ = now;
  // The group's age runs from its first source, and the comparison is strict: at exactly the delay
  // the group stays open.
  if (sources_.size() >= header_.k || group_start_time_ + max_group_delay_ < now) GenerateRepairFramesTo(out);
}

void BlockCodingEncoder::GenerateRawFrameTo(const MemSliceSpanWithCtx& payload, SerializedSymbolVector* out) {
  out->SetBlockCodingEncodedAndGroupId(false, std::nullopt);
  out->symbols.push_back(payload);
  PrepareNextGroup();
}

void BlockCodingEncoder::GenerateSourceFrameTo(const MemSliceSpanWithCtx& payload, SerializedSymbolVector* out) {
  out->SetBlockCodingEncodedAndGroupId(true, header_.group_id);
  AppendSymbol(payload, out);
  ++sources_emitted_;
  sources_.push_back(payload);
}

void BlockCodingEncoder::GenerateRepairFramesTo(SerializedSymbolVector* out) {
  // The repair symbols carry the group's real source count.
  header_.k = static_cast<uint16_t>(sources_.size());
  // The sources are already in sources_emitted_, so none are passed as new; passing them again
  // would count them twice.
  const uint16_t repairs = RepairsForGroup(header_.k, 0);
  header_.m = repairs;
  if (repairs > 0) {
    for (const MemSliceSpanWithCtx& repair : scheme_->Encode(sources_, repairs)) {
      AppendSymbol(repair, out);
      ++repairs_emitted_;
    }
  }
  PrepareNextGroup();
}

void BlockCodingEncoder::FlushTo(SerializedSymbolVector* out) {
  out->SetBlockCodingEncodedAndGroupId(true, header_.group_id);
  if (!sources_.empty()) GenerateRepairFramesTo(out);
}

void BlockCodingEncoder::MaybeFlushTo(Time now, SerializedSymbolVector* out) {
  if (sources_.size() >= header_.k || group_start_time_ + max_group_delay_ < now) FlushTo(out);
}

void BlockCodingEncoder::EncodeGroupTo(const MemSliceSpanWithCtx& payload, uint32_t piece_limit,
                                       SerializedSymbolVector* out) {
  if (piece_limit == 0 || payload.Total() == 0) return;
  // Pieces of exactly the limit and a shorter last one, sharing the payload's slices.
  std::vector<MemSliceSpanWithCtx> pieces;
  const uint32_t total = payload.Total();
  // A 2500-byte payload with a limit of 1000 gives pieces of 1000, 1000 and 500 bytes.
  for (uint32_t offset = 0; offset < total; offset += piece_limit) {
    memory::MemSliceSpan rest = payload;
    rest.AdjustBeginPointer(offset);
    pieces.emplace_back(TruncatePayload(rest, std::min(piece_limit, total - offset)), payload.ctx());
  }
  header_.k = static_cast<uint16_t>(std::min<size_t>(pieces.size(), UINT16_MAX));
  // The pieces are not in sources_emitted_ yet, so they are passed as new. Setting k and m before
  // the first piece is numbered gives every header of the group the same counts.
  const uint16_t repairs = RepairsForGroup(header_.k, header_.k);
  header_.m = repairs;
  out->SetBlockCodingEncodedAndGroupId(true, header_.group_id);
  const std::vector<MemSliceSpanWithCtx> repair_symbols =
      repairs > 0 ? scheme_->Encode(pieces, repairs) : std::vector<MemSliceSpanWithCtx>();
  for (const MemSliceSpanWithCtx& piece : pieces) {
    AppendSymbol(piece, out);
    ++sources_emitted_;
  }
  for (const MemSliceSpanWithCtx& repair : repair_symbols) {
    AppendSymbol(repair, out);
    ++repairs_emitted_;
  }
  PrepareNextGroup();
}

void BlockCodingEncoder::GetFecParameters(FecParameters* out) const {
  if (out == nullptr) return;
  out->group = FecParameters::GroupSettings{configured_unique_, configured_redundancy_, false};
  out->delay = max_group_delay_;
}

}  // namespace quaro::kvt
