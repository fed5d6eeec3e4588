/*
 * Wraps the packet-level erasure code for byte strings. Encoding pads the data into k equal pieces
 * and appends m parity pieces; decoding lays the received pieces into one contiguous buffer, marks
 * the gaps and has them filled in place. An empty result signals refusal or failure in both
 * directions.
 */
#include "kvt/base/rs_fec.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"
#include "kvt/base/rs_codec.h"
#include "kvt/base/rs_mds.h"

namespace quaro::kvt {

std::vector<std::string> RsFecEncode(const std::string& data, int k, int m) {
  if (!IsValidRsShape(k, m)) return {};
  // Rounds up: 10 bytes with k = 4 give pieces of 3 bytes, the last holding 1 byte and two zeros.
  const size_t piece_length = (data.size() + static_cast<size_t>(k) - 1) / static_cast<size_t>(k);
  if (piece_length > static_cast<size_t>(INT32_MAX)) return {};
  std::vector<std::string> pieces(static_cast<size_t>(k + m), std::string(piece_length, '\0'));
  for (size_t i = 0; i < static_cast<size_t>(k); ++i) {
    const size_t offset = i * piece_length;
    // Short data can run out before the last piece: 5 bytes with k = 4 fill pieces 0 to 2, and
    // piece 3 stays all zero. Without the break, the subtraction below would wrap around.
    if (offset >= data.size()) break;
    const size_t count = std::min(piece_length, data.size() - offset);
    pieces[i].replace(0, count, data, offset, count);
  }
  RsFecInitializer::Instance();
  std::vector<uint8_t*> packets;
  packets.reserve(pieces.size());
  // The pointers refer into the strings' own storage, so |pieces| must not be resized until the
  // encoder returns.
  for (std::string& piece : pieces) packets.push_back(reinterpret_cast<uint8_t*>(piece.data()));
  if (rs_packet_encode3(packets.data(), static_cast<int>(piece_length), k, m) != 0) return {};
  return pieces;
}

std::string RsFecDecode(const std::map<uint8_t, std::string>& pieces, int k, int m) {
  // As k is at least 1, this also guarantees the first element read next. Ignored indexes count
  // here too; the decoder's own limit on losses catches that case.
  if (!IsValidRsShape(k, m) || pieces.size() < static_cast<size_t>(k)) return {};
  const size_t piece_length = pieces.begin()->second.size();
  const auto slots = static_cast<size_t>(k + m);
  // Every slot is exactly one piece long: a piece of another length would overrun its slot or
  // leave it half filled, so such input is refused as a whole.
  for (const auto& [index, bytes] : pieces) {
    if (index < slots && bytes.size() != piece_length) {
      KVT_LOG(2) << "rs decode refused: piece " << static_cast<int>(index) << " has " << bytes.size()
                 << " bytes, expected " << piece_length;
      return {};
    }
  }
  if (piece_length > static_cast<size_t>(INT32_MAX)) return {};
  std::string buffer(slots * piece_length, '\0');
  std::vector<int> erased(slots, 1);
  for (const auto& [index, bytes] : pieces) {
    if (index >= slots) continue;
    // Replaces exactly as many bytes as it inserts, so the later slots keep their offsets.
    buffer.replace(index * piece_length, piece_length, bytes);
    erased[index] = 0;
  }
  RsFecInitializer::Instance();
  std::vector<uint8_t*> packets(slots);
  for (size_t j = 0; j < slots; ++j) packets[j] = reinterpret_cast<uint8_t*>(buffer.data()) + j * piece_length;
  if (rs_packet_decode3(packets.data(), static_cast<int>(piece_length), k, m, erased.data()) != 0) {
    KVT_LOG(1) << "rs decode fail";
    return {};
  }
  return buffer;
}

}  // namespace quaro::kvt
