/*
 * Turns a kind byte into a serializer owned by the caller; kForgedProtocolNone and unknown values
 * both reach the default case, so the result must be checked for null before use.
 */
#include "kvt/network/forged_protocol_serializer.h"

#include "kvt/network/random_serializer.h"
#include "kvt/network/rtp_serializer.h"
#include "kvt/network/socks5_serializer.h"

namespace quaro::kvt {

std::unique_ptr<ForgedProtocolSerializer> ForgedProtocolSerializer::Create(uint8_t type, Random* random) {
  switch (type) {
    case kForgedProtocolSocks5:
      return std::make_unique<Socks5Serializer>();
    case kForgedProtocolRtp:
      return std::make_unique<RTPSerializer>(random);
    case kForgedProtocolRandom:
      return std::make_unique<RandomSerializer>(random);
    default:
      return nullptr;
  }
}

}  // namespace quaro::kvt
