#pragma once
// The wire commands of the chat protocol frame; the protocol layer's anchor header.
namespace tenvik::protocol {

inline constexpr int kFrameLengthPrefixBytes = 4;

}  // namespace tenvik::protocol
