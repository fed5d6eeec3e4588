// A disguise header put in front of every data datagram so that kvt traffic looks like another
// protocol (a SOCKS5 UDP relay, RTP, or random bytes), and stripped again on receipt. Both peers
// agree on the kind in the handshake; the connection makes the serializer and its packet writer
// applies it.
#pragma once

#include <cstdint>
#include <memory>

#include "kvt/base/random.h"
#include "transport/memory/mem_slice.h"
#include "transport/memory/mem_slice_span.h"

namespace quaro::kvt {

// The disguise header kinds; 0 and any other value mean none.
enum ForgedProtocolType : uint8_t {
  kForgedProtocolNone = 0,
  kForgedProtocolSocks5 = 1,
  kForgedProtocolRtp = 2,
  kForgedProtocolRandom = 3,
};

class ForgedProtocolSerializer {
 public:
  // Returns a new serializer of kind |type| (RTP and random draw from |random|, not owned); null
  // for no disguise.
  static std::unique_ptr<ForgedProtocolSerializer> Create(uint8_t type, Random* random);

  virtual ~ForgedProtocolSerializer() = default;

  // Puts the header in front of |datagram|; true.
  virtual bool SerializeTo(memory::MemSliceSpan* datagram) = 0;
  // Drops the header from the front of |datagram| (all of it when shorter); true. The header's
  // content is not checked.
  virtual bool SerializeFrom(memory::MemSlice* datagram) = 0;
};

}  // namespace quaro::kvt
