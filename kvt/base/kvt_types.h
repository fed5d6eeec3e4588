// The small enumerations shared across the kvt engine. Their values are fixed: several travel on
// the wire or in the option record. Utils (utils.h) gives each its log text.
#pragma once

#include <cstdint>

namespace quaro::kvt {

// Which end of a connection this is.
enum class Perspective : uint8_t { kClient = 0, kServer = 1 };

// Which side an event or setting comes from.
enum class Source : uint32_t { kPeer = 0, kSelf = 1 };

// The error carried by close and path-event frames and reported to the session.
enum class ErrorCode : uint16_t {
  kNoError = 0,
  kTimedOut = 1,
  kReset = 2,
  kFlowControlSentTooMuchData = 3,
  kUnitializedStream = 4,
  kSessionClosed = 5,
  kIllegalOperation = 6,
  kTooMuchInsanePkt = 7,
};

// The local close of a path whose key has sealed all the packet numbers it may: numbering on
// would repeat a nonce. It never travels (the peer learns of the close by its own time-out), so
// it stands beside the fixed enumeration and its name is its number.
inline constexpr ErrorCode kPacketNumbersExhausted = static_cast<ErrorCode>(8);

// The outcome of writing one datagram to the network.
enum class WriteResult : uint8_t {
  kOk = 0,
  kMsgTooBig = 1,
  kPending = 2,
  kNoBuffer = 3,
  kBrokenPipe = 4,
  kInvalidFormat = 5,
  kTruncated = 6,
};

// How a peer's address changed when a path migrates.
enum class AddressChangeType : uint8_t {
  NO_CHANGE = 0,
  PORT_CHANGE = 1,
  IPV4_SUBNET_CHANGE = 2,
  IPV4_TO_IPV4_CHANGE = 3,
  IPV4_TO_IPV6_CHANGE = 4,
  IPV6_TO_IPV4_CHANGE = 5,
  IPV6_TO_IPV6_CHANGE = 6,
};

// Handshake and packet-processing error events counted by the connection acceptor.
enum class ErrorEventType : uint16_t {
  kFailToParseNetworkPacket = 0,
  kFailToParseInitialPacket = 1,
  kFailToParseDataPacket = 2,
  kUnsupportedInitialPacket = 3,
  kInvalidHandshake = 4,
  kInvalidCryptoHandshake = 5,
  kInvalidCryptoComputeSharedKey = 6,
  kInvalidProofDemand = 7,
  kInvalidDataPacket = 8,
  kHandshakeTimedOut = 9,
  kResetByPeer = 10,
  kErrorInZeroRttHandshake = 11,
  kPerspectiveConflict = 12,
  kDropDataPacket = 13,
  kErrorEventTypeCount = 14,  // the number of event types; no event has it
};

// The algorithm that sets the acknowledgement delay.
enum class AckDelayAlgorithmType : uint32_t {
  kConst = 0,
  kPpsBased = 1,
  kRttBased = 2,
  kAckDelayAlgorithmTypeCount = 3,
};

// When a multipath connection sends data again on another path.
enum class ReinjectionStrategy : uint8_t {
  kNoReinjection = 0,
  kReinjectOnlyInTailLoss = 1,
  kReinjectIfPossible = 2,
  kReinjectionStrategyCount = 3,
};

// How a multipath connection distributes packets over its paths.
enum class PathSchedulingStrategy : uint8_t {
  kForceDuplicate = 0,
  kDynamic = 1,
  kPathSchedulingStrategyCount = 2,
};

// Whether a packet carries frames that must be delivered (stream, close, feedback, control,
// path event) and so is acknowledged, paced and retransmitted.
enum HasRetransmittableData : uint8_t { kNoRetransmittableData = 0, kHasRetransmittableData = 1 };

// The frame type code in the low 5 bits of every frame header.
enum class FrameType : uint8_t {
  kAckFrame = 0,
  kStreamFrame = 1,
  kPingFrame = 2,
  kCloseFrame = 3,
  kCongestionFeedbackFrame = 4,
  kControlFrame = 5,
  kPathEventFrame = 6,
};

}  // namespace quaro::kvt

namespace quaro::kvt {

// The congestion-control sender of a path, selected by number.
enum class CongestionControlType : uint32_t {
  kCubicBytes = 0,
  kRenoBytes = 1,
  kBbr = 2,
  kBbr2 = 3,
  kWebRtcGoogCc = 4,
  kWebRtcBbr = 5,
  kWebRtcPcc = 6,
  kPcc = 7,
  kQuaroCc = 8,
  kLedbat = 9,
  kCopa = 10,
};

// The loss-detection algorithm of a path.
enum class LossDetectionType : uint32_t { AdaptiveSequence = 0, AdaptiveTime = 1 };

// The stream write scheduler of a session; other values select none.
enum class PriorityInfoType : uint32_t { kFairPacketsPriorityInfo = 0, kFairBytesPriorityInfo = 1 };

// A mode handed unchanged to the congestion-control senders, which interpret it.
enum class CongestionWindowCompensationMode : uint32_t {};

// How a path predicts the transit time of its packets (values 0 and 1; a path starts with 1).
enum class PathPredictionStrategy : uint8_t {};

}  // namespace quaro::kvt
