// Feeds arbitrary coded symbols, as a peer could send them, to the Reed-Solomon and XOR block
// decoders: each record is a flag byte (bit 0: whole-frame group), a length byte and that many
// symbol bytes (8-byte header included). No symbol may make a decoder read outside what it was
// given, and nothing delivered can be longer than the symbols it came from allow.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvt/stream/block_coding_decoder.h"
#include "kvt/stream/reed_solomon_fec_scheme.h"
#include "kvt/stream/xor_fec_scheme.h"
#include "transport/memory/mem_slice_span.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quaro::kvt::ReedSolomonFecScheme rs;
  quaro::kvt::XorFecScheme xor_scheme;
  quaro::kvt::BlockCodingDecoder rs_decoder(&rs);
  quaro::kvt::BlockCodingDecoder xor_decoder(&xor_scheme);
  const quaro::time::Time now = quaro::time::Time::FromMilliseconds(1000);
  size_t position = 0;
  while (position + 2 <= size) {
    const uint8_t flags = data[position];
    const size_t length = data[position + 1];
    position += 2;
    if (position + length > size) break;
    const quaro::kvt::MemSliceSpanWithCtx symbol(quaro::memory::MemSliceSpan(data + position, length));
    position += length;
    for (quaro::kvt::BlockCodingDecoder* decoder : {&rs_decoder, &xor_decoder}) {
      if (flags & 1) {
        const auto whole = decoder->DecodeGroup(symbol, now);
        // At most 255 pieces, each no longer than a received symbol without its header.
        if (whole) Check(whole->Total() <= 255u * 255u);
      } else {
        for (const quaro::kvt::MemSliceSpanWithCtx& payload : decoder->Decode(symbol, now)) {
          Check(payload.Total() <= 255);
        }
      }
      Check(decoder->kept_groups() <= quaro::kvt::BlockCodingDecoder::kMaxKeptGroups);
    }
  }
  return 0;
}
