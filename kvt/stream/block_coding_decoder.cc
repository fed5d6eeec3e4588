/*
 * Files received symbols into groups and turns a group into payloads once it holds enough of them.
 * Decode and DecodeGroup both start in ParseAndGetIncomingGroup, which checks the header, finds
 * the group and files the symbol. When received sources plus repairs reach the source slot count,
 * the group is decoded and cleared, which marks it finished. Both then call MaybeExpireGroups,
 * which moves the window of kept groups forward and may erase the record, so the group pointer
 * must not be used after that call.
 */
#include "kvt/stream/block_coding_decoder.h"

#include <algorithm>

namespace quaro::kvt {

using time::Time;

bool BlockCodingDecoder::IncomingGroup::AddSymbol(const MemSliceSpanWithCtx& symbol,
                                                  const BlockCodingFrameHeader& header) {
  const uint32_t length = symbol.Total();
  if (header.is_source()) {
    if (length == 0 || length > BlockCodingScheme::kMaxSymbolSize) return false;
    // A repair symbol is at least 2 bytes longer than any source of its group: a repair length of
    // 102 admits sources of up to 100 bytes. Repairs are checked against the longest source in the
    // same way.
    if (repair_length_ != 0 && length + 2 > repair_length_) return false;
    if (source_slot_count_ == 0) source_slot_count_ = header.k;
    if (header.index >= source_slot_count_ || !File(&sources_, header.index, symbol)) return false;
    longest_source_ = std::max(longest_source_, static_cast<uint16_t>(length));
    ++received_sources_;
    received_any_ = true;
    return true;
  }
  if (length <= 2 || length > BlockCodingScheme::kMaxSymbolSize + 2) return false;
  if (repair_length_ != 0 && length != repair_length_) return false;
  if (longest_source_ != 0 && length - 2 < longest_source_) return false;
  // The repair symbols carry the group's real source count.
  // The received-sources count keeps the sources of cut slots.
  if (source_slot_count_ == 0 || source_slot_count_ > header.k) CutTo(&sources_, &source_slot_count_, header.k);
  // Later repairs can lower a slot count but not raise it. If sources 0 and 1 came with k 10 and a
  // repair then says k 3, three slots remain, and 2 + 1 symbols are enough to decode.
  if (repair_slot_count_ == 0 || repair_slot_count_ > header.m) CutTo(&repairs_, &repair_slot_count_, header.m);
  const uint32_t repair_index = header.index - header.k;
  if (repair_index >= repair_slot_count_ || !File(&repairs_, static_cast<uint16_t>(repair_index), symbol)) {
    return false;
  }
  if (repair_length_ == 0) repair_length_ = static_cast<uint16_t>(length);
  ++received_repairs_;
  received_any_ = true;
  return true;
}

// |received_any_| stays set, so the zeroed slot counts make IsFinished true and late symbols for
// the group are refused.
void BlockCodingDecoder::IncomingGroup::Clear() {
  sources_.clear();
  repairs_.clear();
  source_slot_count_ = 0;
  repair_slot_count_ = 0;
}

std::vector<MemSliceSpanWithCtx> BlockCodingDecoder::IncomingGroup::Slots(const FiledList& filed, uint16_t count) {
  std::vector<MemSliceSpanWithCtx> slots(count);
  // Stays in bounds because AddSymbol refuses indexes from the slot count on and CutTo removes
  // those beyond a lowered count.
  for (const Filed& entry : filed) slots[entry.index] = entry.symbol;
  return slots;
}

bool BlockCodingDecoder::IncomingGroup::File(FiledList* filed, uint16_t index, const MemSliceSpanWithCtx& symbol) {
  auto at = std::lower_bound(filed->begin(), filed->end(), index,
                             [](const Filed& entry, uint16_t wanted) { return entry.index < wanted; });
  // Refusing a taken slot keeps duplicates out of the received counts, which decide when a group
  // is decoded.
  if (at != filed->end() && at->index == index) return false;
  filed->insert(at, Filed{index, symbol});
  return true;
}

void BlockCodingDecoder::IncomingGroup::CutTo(FiledList* filed, uint16_t* slot_count, uint16_t count) {
  *slot_count = count;
  auto beyond = std::lower_bound(filed->begin(), filed->end(), count,
                                 [](const Filed& entry, uint16_t wanted) { return entry.index < wanted; });
  filed->erase(beyond, filed->end());
}

bool BlockCodingDecoder::CheckHeader(const BlockCodingFrameHeader& header) {
  if (header.k == 1 && header.m == 0 && header.index == 0) return true;
  return header.k >= 1 && header.k <= kMaxSymbols && header.m <= kMaxSymbols &&
         header.m <= kMaxRepairsPerSource * header.k && header.index < header.k + header.m;
}

BlockCodingDecoder::IncomingGroup* BlockCodingDecoder::ParseAndGetIncomingGroup(const MemSliceSpanWithCtx& payload,
                                                                                MemSliceSpanWithCtx* symbol,
                                                                                BlockCodingFrameHeader* header) {
  if (!BlockCodingScheme::SerializeFrom(payload, symbol, header) || !CheckHeader(*header)) return nullptr;
  if (GroupIdGreater(base_group_id_, header->group_id)) return nullptr;
  // The 16-bit difference survives the wrap of group ids: from base 65530, id 4 is position 10.
  // The 64-bit map key does not wrap with the ids, so map order stays group order.
  const size_t position = static_cast<uint16_t>(header->group_id - base_group_id_);
  // The groups up to this one are kept from now on; those without a symbol are empty.
  kept_groups_ = std::max(kept_groups_, position + 1);
  IncomingGroup& group = groups_[base_count_ + position];
  if (group.IsFinished() || !group.AddSymbol(*symbol, *header)) return nullptr;
  return &group;
}

std::vector<MemSliceSpanWithCtx> BlockCodingDecoder::Decode(const MemSliceSpanWithCtx& payload, Time) {
  std::vector<MemSliceSpanWithCtx> result;
  MemSliceSpanWithCtx symbol;
  BlockCodingFrameHeader header;
  IncomingGroup* group = ParseAndGetIncomingGroup(payload, &symbol, &header);
  if (group == nullptr) {
    // A refused symbol may still have opened groups up to its id: the limit holds after every step.
    MaybeExpireGroups();
    return result;
  }
  if (header.is_source()) result.push_back(symbol);
  const size_t source_slots = group->source_slot_count();
  // With 4 source slots, 3 sources and 1 repair are enough. The group is cleared whatever the
  // scheme returns, so there is no second attempt.
  if (source_slots != 0 &&
      static_cast<size_t>(group->received_sources()) + group->received_repairs() >= source_slots) {
    for (MemSliceSpanWithCtx& rebuilt : scheme_->Decode(group->SourceSlots(), group->RepairSlots())) {
      result.push_back(std::move(rebuilt));
    }
    group->Clear();
  }
  MaybeExpireGroups();
  return result;
}

std::optional<MemSliceSpanWithCtx> BlockCodingDecoder::DecodeGroup(const MemSliceSpanWithCtx& payload, Time) {
  MemSliceSpanWithCtx symbol;
  BlockCodingFrameHeader header;
  IncomingGroup* group = ParseAndGetIncomingGroup(payload, &symbol, &header);
  if (group == nullptr) {
    MaybeExpireGroups();
    return std::nullopt;
  }
  const size_t source_slots = group->source_slot_count();
  if (source_slots == 0 ||
      static_cast<size_t>(group->received_sources()) + group->received_repairs() < source_slots) {
    MaybeExpireGroups();
    return std::nullopt;
  }
  const std::vector<MemSliceSpanWithCtx> sources = group->SourceSlots();
  std::vector<MemSliceSpanWithCtx> rebuilt;
  // Without a repair slot no repair was filed, so reaching the count means the source slots are
  // all filled.
  if (group->repair_slot_count() != 0) rebuilt = scheme_->Decode(sources, group->RepairSlots());
  MemSliceSpanWithCtx whole;
  size_t next_rebuilt = 0;
  bool complete = true;
  for (const MemSliceSpanWithCtx& source : sources) {
    const MemSliceSpanWithCtx* piece = &source;
    if (source.Total() == 0) {
      // A group the code could not complete is dropped.
      if (next_rebuilt >= rebuilt.size()) {
        complete = false;
        break;
      }
      // Gaps take the rebuilt sources in order: with slots 1 and 3 empty, slot 1 gets the first
      // and slot 3 the second.
      piece = &rebuilt[next_rebuilt++];
    }
    for (const memory::MemSlice& slice : *piece) {
      if (whole.EmplaceBack(slice) == nullptr) {
        complete = false;
        break;
      }
    }
    if (!complete) break;
  }
  group->Clear();
  MaybeExpireGroups();
  if (!complete) return std::nullopt;
  return whole;
}

void BlockCodingDecoder::MaybeExpireGroups() {
  // Beyond the limit the oldest groups go, whatever they hold.
  if (kept_groups_ > kMaxKeptGroups) {
    // With 20490 kept groups, 10 are dropped. The base's count and id move by the same 10, so an
    // id still leads to the same record.
    const size_t dropped = kept_groups_ - kMaxKeptGroups;
    base_count_ += dropped;
    base_group_id_ = static_cast<GroupId>(base_group_id_ + dropped);
    kept_groups_ = kMaxKeptGroups;
    groups_.erase(groups_.begin(), groups_.lower_bound(base_count_));
  }
  // Then finished groups leave from the front; an empty group is never finished.
  while (kept_groups_ > 0 && !groups_.empty() && groups_.begin()->first == base_count_ &&
         groups_.begin()->second.IsFinished()) {
    // A base group without a record ends the loop through the key check, and a finished group
    // behind an unfinished one waits until it reaches the front.
    groups_.erase(groups_.begin());
    ++base_count_;
    ++base_group_id_;
    --kept_groups_;
  }
}

}  // namespace quaro::kvt
