/*
 * Packs FEC settings into one integer and back, using bit fields for the numbers and flag bits to
 * tell an absent setting from a false one. Both directions share the constants below, so a changed
 * position changes the code peers exchange.
 */
#include "kvt/stream/fec_parameters_coder.h"

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

namespace {

// Bits 0 to 15 hold unique, 16 to 31 redundancy, and 32 to 41 the delay, which therefore reaches
// 1023 ms at most; the flags follow from bit 42.
constexpr int kDelayShift = 32;
constexpr uint64_t kDelayMask = 0x3FF;
constexpr uint64_t kAdaptiveBit = uint64_t{1} << 42;
constexpr uint64_t kAdaptiveValidBit = uint64_t{1} << 43;
constexpr uint64_t kImmediateGivenBit = uint64_t{1} << 44;
constexpr uint64_t kImmediateBit = uint64_t{1} << 45;

}  // namespace

uint64_t FecParametersCoder::Encode(const FecParameters& parameters) {
  uint64_t code = 0;
  if (parameters.group) {
    // Unique 10 with redundancy 3 gives 10 + 3 * 65536 = 196618. The cast to 64 bits comes before
    // the shift.
    code = parameters.group->unique | (uint64_t{parameters.group->redundancy} << 16);
    if (parameters.group->adaptive) code |= kAdaptiveBit | kAdaptiveValidBit;
  }
  if (parameters.delay) {
    // Rounds down to whole milliseconds: 1999 microseconds become 1.
    const uint64_t delay_ms = static_cast<uint64_t>(parameters.delay->ToMicroseconds() / 1000);
    code |= (delay_ms & kDelayMask) << kDelayShift;
  }
  if (parameters.immediate_packets) {
    code |= kImmediateGivenBit;
    if (*parameters.immediate_packets) code |= kImmediateBit;
  }
  KVT_LOG(0) << "FecParametersCoder::Encode unique: " << (parameters.group ? parameters.group->unique : 0)
             << ", redundancy: " << (parameters.group ? parameters.group->redundancy : 0)
             << ", adaptive: " << (parameters.group && parameters.group->adaptive)
             << ", delay: " << (parameters.delay ? parameters.delay->ToMilliseconds() : 0) << ", code: " << code;
  return code;
}

FecParameters FecParametersCoder::Decode(uint64_t code) {
  FecParameters parameters;
  // The valid bit takes precedence over the low 32 bits: the group becomes 1 and 0 whatever
  // numbers were sent, and the adaptive bit only sets the flag.
  if (code & kAdaptiveValidBit) {
    parameters.group = FecParameters::GroupSettings{1, 0, (code & kAdaptiveBit) != 0};
  } else if ((code & 0xFFFFFFFF) != 0) {
    parameters.group = FecParameters::GroupSettings{static_cast<uint16_t>(code & 0xFFFF),
                                                    static_cast<uint16_t>((code >> 16) & 0xFFFF), false};
  }
  const uint64_t delay_ms = (code >> kDelayShift) & kDelayMask;
  // Zero stands for no delay given, so an explicit zero delay comes back unset.
  if (delay_ms != 0) parameters.delay = time::Time::Delta::FromMilliseconds(static_cast<int64_t>(delay_ms));
  // Two bits carry three states: neither is unset, the given bit alone is false, both are true.
  if (code & kImmediateGivenBit) parameters.immediate_packets = (code & kImmediateBit) != 0;
  KVT_LOG(0) << "FecParametersCoder::Decode code: " << code
             << ", unique: " << (parameters.group ? parameters.group->unique : 0)
             << ", redundancy: " << (parameters.group ? parameters.group->redundancy : 0)
             << ", adaptive: " << (parameters.group && parameters.group->adaptive) << ", delay: " << delay_ms;
  return parameters;
}

uint64_t FecParametersExCoder::Encode(const FecParametersEx& parameters) {
  // One byte per bound: 20 and 5 give 20 + 5 * 256 = 1300.
  const uint64_t code = (parameters.unique & 0xFFu) | ((parameters.redundancy & 0xFFu) << 8);
  KVT_LOG(0) << "FecParametersExCoder::Encode unique: " << parameters.unique
             << ", redundancy: " << parameters.redundancy << ", code: " << code;
  return code;
}

FecParametersEx FecParametersExCoder::Decode(uint64_t code) {
  // Both bounds are always filled in, so code 0 yields 0 and 0; 1300 yields 20 and 5.
  FecParametersEx parameters{static_cast<uint16_t>(code & 0xFF), static_cast<uint16_t>((code >> 8) & 0xFF)};
  KVT_LOG(0) << "FecParametersExCoder::Decode code: " << code << ", unique: " << parameters.unique
             << ", redundancy: " << parameters.redundancy;
  return parameters;
}

}  // namespace quaro::kvt
