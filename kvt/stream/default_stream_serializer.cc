/*
 * Puts a sequence number, and on reliable streams a byte offset, before each frame's data, and
 * strips or reads them on receipt. Writing advances the sequence and byte count, so frames must be
 * serialized in stream order; parsing changes no state.
 */
#include "kvt/stream/default_stream_serializer.h"

#include <utility>

#include "kvt/base/data_reader.h"
#include "kvt/base/data_writer.h"
#include "transport/memory/mem_buf.h"

namespace quaro::kvt {

namespace {

constexpr uint32_t kSequenceSize = 2;

}  // namespace

uint32_t DefaultStreamSerializer::HeaderSize() const {
  // The header grows with the offset: 3 bytes while total_bytes_ is at most 63, 4 from 64 on, and
  // 10 at most, which is kMaxOverhead.
  return kSequenceSize + (with_offset_ ? static_cast<uint32_t>(DataWriter::GetVarInt62Len(total_bytes_)) : 0);
}

uint32_t DefaultStreamSerializer::SerializedSize(const memory::MemSliceSpan& data) const {
  return HeaderSize() + data.Total();
}

bool DefaultStreamSerializer::SerializeToAndGetSeq(memory::MemSliceSpan data, memory::MemSliceSpan* out,
                                                   uint32_t* sequence) {
  if (out == nullptr) return false;
  const uint32_t header_size = HeaderSize();
  // Taken before the move and before the header is added, so that total_bytes_ counts application
  // bytes alone.
  const uint32_t data_size = data.Total();
  *out = std::move(data);
  // The header goes into free room before the data if there is any, else into a slice of its own
  // in front.
  uint8_t* header = out->ReserveMemFromHead(header_size);
  if (header == nullptr) {
    memory::MemSlice* front = out->EmplaceFront(memory::MemBuf::Create(header_size));
    if (front == nullptr) return false;
    header = front->Data();
  }
  DataWriter writer(header, header_size);
  // The counters move only after both writes succeed, so a failure uses up no sequence number.
  if (!writer.WriteValue(next_sequence_) || (with_offset_ && !writer.WriteVarInt62(total_bytes_))) return false;
  if (sequence != nullptr) *sequence = next_sequence_;
  // Wraps from 65535 to 0, matching SeqMask.
  ++next_sequence_;
  total_bytes_ += data_size;
  return true;
}

bool DefaultStreamSerializer::SerializeFrom(const memory::MemSliceSpan& input, memory::MemSliceSpan* output) const {
  if (output == nullptr || input.Empty()) return false;
  // The whole header must lie in the first slice; one split across slices is not put together.
  const memory::MemSlice& first = input[0];
  DataReader reader(first);
  uint16_t sequence = 0;
  if (!reader.ReadValue(&sequence)) return false;
  uint64_t offset = 0;
  // The value is dropped here; reading it moves the reader past the field, whose length varies.
  if (with_offset_ && !reader.ReadVarInt62(&offset)) return false;
  *output = input;
  output->AdjustBeginPointer(static_cast<uint32_t>(reader.position()));
  // A frame with a header but no data counts as a failure, though |output| is already set.
  return output->Total() > 0;
}

bool DefaultStreamSerializer::ParseSeq(const memory::MemSliceSpan& input, uint32_t* sequence) const {
  if (input.Empty()) return false;
  DataReader reader(input[0]);
  uint16_t value = 0;
  if (!reader.ReadValue(&value)) return false;
  if (sequence != nullptr) *sequence = value;
  return true;
}

bool DefaultStreamSerializer::ParseOffset(const memory::MemSlice& slice, uint64_t* offset) const {
  if (!with_offset_) return false;
  DataReader reader(slice);
  uint64_t value = 0;
  if (!reader.Skip(kSequenceSize) || !reader.ReadVarInt62(&value)) return false;
  if (offset != nullptr) *offset = value;
  return true;
}

}  // namespace quaro::kvt
