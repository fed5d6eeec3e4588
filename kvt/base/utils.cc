/*
 * Turns enumeration values into log text by using each value's number as an index into a static
 * table of names. The order of a table is therefore its meaning: an entry inserted or moved shifts
 * the text of the values after it. Numbers past the end of a table give a fixed fallback text,
 * except for error codes, which give their digits. The plot switch at the end is separate
 * process-wide state that the name lookups don't touch.
 */
#include "kvt/base/utils.h"

#include <cstddef>
#include <iterator>
#include <type_traits>

namespace quaro::kvt {

namespace {

// Looks |value| up in |names|, giving |invalid| beyond the table.
template <size_t N>
std::string NameOf(uint64_t value, const char* const (&names)[N], const char* invalid) {
  // N is deduced from the array, so the bound follows the table when names are added. With two
  // names, 0 and 1 are looked up and 2 already gives the invalid text.
  return value < N ? names[value] : invalid;
}

template <typename Enum>
uint64_t ToNumber(Enum value) {
  // A negative value of a signed enumeration wraps to a huge number here (-1 becomes 2^64 - 1), so
  // the single upper-bound test in the lookups also keeps it out of the table.
  return static_cast<uint64_t>(static_cast<std::underlying_type_t<Enum>>(value));
}

// A plain bool without locking or atomic access, so a write must not run at the same time as a
// read on another thread.
bool gEnableKvtPlot = false;

}  // namespace

std::string Utils::PerspectiveToString(Perspective value) {
  static const char* const kNames[] = {"Perspective::kClient", "Perspective::kServer"};
  return NameOf(ToNumber(value), kNames, "INVALID_PERSPECTIVE");
}

std::string Utils::SourceToString(Source value) {
  static const char* const kNames[] = {"Source::kPeer", "Source::kSelf"};
  return NameOf(ToNumber(value), kNames, "INVALID_SOURCE");
}

std::string Utils::ErrorCodeToString(ErrorCode value) {
  static const char* const kNames[] = {"kNoError",          "kTimedOut",
                                       "kReset",            "kFlowControlSentTooMuchData",
                                       "kUnitializedStream", "kSessionClosed",
                                       "kIllegalOperation", "kTooMuchInsanePkt"};
  const uint64_t number = ToNumber(value);
  // NameOf only takes a fixed fallback, so the bound is tested here: with eight names, 7 gives
  // kTooMuchInsanePkt and 8 gives "8".
  return number < std::size(kNames) ? kNames[number] : std::to_string(number);
}

std::string Utils::WriteResultToString(WriteResult value) {
  static const char* const kNames[] = {
      "WriteResult::kOk",         "WriteResult::kMsgTooBig",     "WriteResult::kPending",
      "WriteResult::kNoBuffer",   "WriteResult::kBrokenPipe",    "WriteResult::kInvalidFormat",
      "WriteResult::kTruncated"};
  return NameOf(ToNumber(value), kNames, "INVALID_WRITE_RESULT");
}

std::string Utils::AddressChangeTypeToString(AddressChangeType value) {
  static const char* const kNames[] = {"NO_CHANGE",           "PORT_CHANGE",
                                       "IPV4_SUBNET_CHANGE",  "IPV4_TO_IPV4_CHANGE",
                                       "IPV4_TO_IPV6_CHANGE", "IPV6_TO_IPV4_CHANGE",
                                       "IPV6_TO_IPV6_CHANGE"};
  return NameOf(ToNumber(value), kNames, "INVALID_ADDRESS_CHANGE_TYPE");
}

std::string Utils::ErrorEventTypeToString(ErrorEventType value) {
  // The closing count entry is a name like the others: 14 gives kErrorEventTypeCount, and the
  // invalid text starts at 15.
  static const char* const kNames[] = {
      "kFailToParseNetworkPacket", "kFailToParseInitialPacket",   "kFailToParseDataPacket",
      "kUnsupportedInitialPacket", "kInvalidHandshake",           "kInvalidCryptoHandshake",
      "kInvalidCryptoComputeSharedKey", "kInvalidProofDemand",    "kInvalidDataPacket",
      "kHandshakeTimedOut",        "kResetByPeer",                "kErrorInZeroRttHandshake",
      "kPerspectiveConflict",      "kDropDataPacket",             "kErrorEventTypeCount"};
  return NameOf(ToNumber(value), kNames, "INVALID_ERROR_TYPE");
}

std::string Utils::AckDelayAlgorithmTypeToString(AckDelayAlgorithmType value) {
  static const char* const kNames[] = {"kConst", "kPpsBased", "kRttBased",
                                       "kAckDelayAlgorithmTypeCount"};
  return NameOf(ToNumber(value), kNames, "INVALID_ACK_DELAY_ALGORITHM_TYPE");
}

std::string Utils::ReinjectionStrategyToString(ReinjectionStrategy value) {
  static const char* const kNames[] = {"kNoReinjection", "kReinjectOnlyInTailLoss",
                                       "kReinjectIfPossible", "kReinjectionStrategyCount"};
  return NameOf(ToNumber(value), kNames, "INVALID_REINJECTION_STRATEGY_TYPE");
}

std::string Utils::PathSchedulingStrategyToString(PathSchedulingStrategy value) {
  static const char* const kNames[] = {"kForceDuplicate", "kDynamic", "kPathSchedulingStrategyCount"};
  return NameOf(ToNumber(value), kNames, "INVALID_PATH_SCHEDULING_STRATEGY_TYPE");
}

std::string Utils::FrameTypeToString(FrameType value) {
  // Seven names cover 0 to 6; a frame type numbered 7 logs as invalid until its name is appended
  // here.
  static const char* const kNames[] = {"kAckFrame",   "kStreamFrame", "kPingFrame",
                                       "kCloseFrame", "kCongestionFeedbackFrame",
                                       "kControlFrame", "kPathEventFrame"};
  return NameOf(ToNumber(value), kNames, "INVALID_FRAME_TYPE");
}

bool IsKvtPlotEnabled() { return gEnableKvtPlot; }

void SetEnableKvtPlot(bool enabled) { gEnableKvtPlot = enabled; }

}  // namespace quaro::kvt
