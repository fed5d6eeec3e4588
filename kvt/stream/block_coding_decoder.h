// The receiving half of block coding, owned by the block-coding reader: collects received
// symbols by group, hands each source on as it arrives, and rebuilds a group's missing sources
// as soon as it holds as many symbols as the group has sources. Symbols come from the peer:
// every header is checked and no length is trusted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kvt/base/mem_slice_span_with_ctx.h"
#include "kvt/stream/block_coding_frame_header.h"
#include "kvt/stream/block_coding_scheme.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class BlockCodingDecoderPeer;
}  // namespace test

class BlockCodingDecoder {
 public:
  // After each step at most this many groups are kept.
  static constexpr size_t kMaxKeptGroups = 20480;

  // The symbols of one group received so far. Only received symbols take room: the slot counts
  // a header names are numbers until the group is decoded.
  class IncomingGroup {
   public:
    // Files |symbol| under |header|; false when it is empty, its slot is taken or out of range, or
    // its length does not agree with the group's other symbols.
    bool AddSymbol(const MemSliceSpanWithCtx& symbol, const BlockCodingFrameHeader& header);
    // True once the group has been decoded (it received symbols and its slots were emptied).
    bool IsFinished() const { return received_any_ && source_slot_count_ == 0 && repair_slot_count_ == 0; }
    // Empties both slot lists.
    void Clear();

    uint16_t received_sources() const { return received_sources_; }
    uint16_t received_repairs() const { return received_repairs_; }
    // The number of source and repair slots (0 until a symbol sets it).
    size_t source_slot_count() const { return source_slot_count_; }
    size_t repair_slot_count() const { return repair_slot_count_; }
    // The slot lists, one entry per slot and an empty span where nothing was received.
    std::vector<MemSliceSpanWithCtx> SourceSlots() const { return Slots(sources_, source_slot_count_); }
    std::vector<MemSliceSpanWithCtx> RepairSlots() const { return Slots(repairs_, repair_slot_count_); }
    // The symbols the group holds.
    size_t held_symbols() const { return sources_.size() + repairs_.size(); }

   private:
    struct Filed {
      uint16_t index;
      MemSliceSpanWithCtx symbol;
    };
    // Received symbols in index order.
    using FiledList = std::vector<Filed>;

    static std::vector<MemSliceSpanWithCtx> Slots(const FiledList& filed, uint16_t count);
    // Files |symbol| at |index|; false when that slot is taken.
    static bool File(FiledList* filed, uint16_t index, const MemSliceSpanWithCtx& symbol);
    // Sets the slot count to |count|, dropping the symbols of the slots beyond it.
    static void CutTo(FiledList* filed, uint16_t* slot_count, uint16_t count);

    uint16_t received_sources_ = 0;
    uint16_t received_repairs_ = 0;
    uint16_t longest_source_ = 0;
    uint16_t repair_length_ = 0;
    uint16_t source_slot_count_ = 0;
    uint16_t repair_slot_count_ = 0;
    bool received_any_ = false;
    FiledList sources_;
    FiledList repairs_;
  };

  // Decodes with |scheme| (not owned).
  explicit BlockCodingDecoder(BlockCodingScheme* scheme) : scheme_(scheme) {}
  BlockCodingDecoder(const BlockCodingDecoder&) = delete;
  BlockCodingDecoder& operator=(const BlockCodingDecoder&) = delete;

  // True for a header a symbol may carry: the uncoded k 1, m 0, index 0, or 1 to 255 sources
  // with at most 255 and 16 per source repairs and an index below k + m.
  static bool CheckHeader(const BlockCodingFrameHeader& header);
  // Takes one received symbol |payload| of a frame-by-frame group; returns the payloads to
  // deliver: the symbol itself when it is a source, then the sources rebuilt by it.
  std::vector<MemSliceSpanWithCtx> Decode(const MemSliceSpanWithCtx& payload, time::Time now);
  // Takes one received piece |payload| of a whole-frame group; returns the whole frame's payload
  // once the group can be completed.
  std::optional<MemSliceSpanWithCtx> DecodeGroup(const MemSliceSpanWithCtx& payload, time::Time now);

  GroupId base_group_id() const { return base_group_id_; }
  size_t kept_groups() const { return kept_groups_; }

 private:
  friend class test::BlockCodingDecoderPeer;

  IncomingGroup* ParseAndGetIncomingGroup(const MemSliceSpanWithCtx& payload, MemSliceSpanWithCtx* symbol,
                                          BlockCodingFrameHeader* header);
  void MaybeExpireGroups();

  BlockCodingScheme* scheme_;
  GroupId base_group_id_ = 0;
  // The kept groups are the |kept_groups_| ids from the base on. Only a group a symbol reached
  // has a record, keyed by its count of groups since the first (the base's count is
  // |base_count_|); a kept group without a record is empty. So the work a symbol costs does not
  // grow with how far ahead of the base its id is.
  size_t kept_groups_ = 0;
  uint64_t base_count_ = 0;
  std::map<uint64_t, IncomingGroup> groups_;
};

}  // namespace quaro::kvt
