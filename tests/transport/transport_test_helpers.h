#pragma once
// Small helpers the transport tests share: a message's wire bytes and back, and a string's bytes
// as the C crypto interface takes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "transport/commons/packer.h"
#include "transport/commons/packet.h"
#include "transport/commons/unpacker.h"

namespace quaro::test {

// The bytes |message| packs to, length field included; the packing must succeed.
inline std::string Packed(const commons::packet& message) {
  commons::packer out;
  message.pack(out);
  EXPECT_TRUE(out.good());
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// Reads |bytes| into |message| past the length field, as the packet observer hands it over;
// whether the message took them all and read cleanly.
inline bool Unpack(const std::string& bytes, commons::packet& message) {
  commons::unpacker in(bytes.data(), bytes.size());
  in.set_position(2);
  message.unmarshall(in);
  return in.good() && in.remaining() == 0;
}

// The bytes of |s| as the unsigned bytes the qmo_ functions read.
inline const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace quaro::test
