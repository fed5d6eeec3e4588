/*
 * Checks the Utils functions that turn enum values into text, and the process-wide plot switch.
 * One table pairs the result of each call with the expected text, mixing named values with numbers
 * outside the named range. The switch test turns plotting on and then puts it back off.
 */
#include <gtest/gtest.h>

#include "kvt/base/utils.h"

namespace quaro::kvt::test {
namespace {

// Casts without a range check, so the table can pass numbers that no enumerator covers.
template <typename Enum>
Enum As(unsigned value) {
  return static_cast<Enum>(value);
}

TEST(UtilsTest, NamesEveryEnumerationValueAndItsInvalidText) {
  // The invalid rows depend on the current enumerators: giving FrameType a value 7, for example,
  // breaks its row. An ErrorCode without a name comes back as its decimal digits, as 65535 does.
  const struct {
    std::string actual;
    const char* expected;
  } cases[] = {
      {Utils::PerspectiveToString(Perspective::kServer), "Perspective::kServer"},
      {Utils::PerspectiveToString(As<Perspective>(2)), "INVALID_PERSPECTIVE"},
      {Utils::SourceToString(Source::kPeer), "Source::kPeer"},
      {Utils::SourceToString(As<Source>(7)), "INVALID_SOURCE"},
      {Utils::ErrorCodeToString(ErrorCode::kTooMuchInsanePkt), "kTooMuchInsanePkt"},
      {Utils::ErrorCodeToString(As<ErrorCode>(8)), "8"},
      {Utils::ErrorCodeToString(As<ErrorCode>(9)), "9"},
      {Utils::ErrorCodeToString(As<ErrorCode>(65535)), "65535"},
      {Utils::WriteResultToString(WriteResult::kTruncated), "WriteResult::kTruncated"},
      {Utils::WriteResultToString(As<WriteResult>(7)), "INVALID_WRITE_RESULT"},
      {Utils::AddressChangeTypeToString(AddressChangeType::IPV6_TO_IPV6_CHANGE), "IPV6_TO_IPV6_CHANGE"},
      {Utils::AddressChangeTypeToString(As<AddressChangeType>(7)), "INVALID_ADDRESS_CHANGE_TYPE"},
      {Utils::ErrorEventTypeToString(As<ErrorEventType>(14)), "kErrorEventTypeCount"},
      {Utils::ErrorEventTypeToString(As<ErrorEventType>(15)), "INVALID_ERROR_TYPE"},
      {Utils::AckDelayAlgorithmTypeToString(AckDelayAlgorithmType::kRttBased), "kRttBased"},
      {Utils::AckDelayAlgorithmTypeToString(As<AckDelayAlgorithmType>(4)), "INVALID_ACK_DELAY_ALGORITHM_TYPE"},
      {Utils::ReinjectionStrategyToString(ReinjectionStrategy::kReinjectIfPossible), "kReinjectIfPossible"},
      {Utils::ReinjectionStrategyToString(As<ReinjectionStrategy>(4)), "INVALID_REINJECTION_STRATEGY_TYPE"},
      {Utils::PathSchedulingStrategyToString(PathSchedulingStrategy::kDynamic), "kDynamic"},
      {Utils::PathSchedulingStrategyToString(As<PathSchedulingStrategy>(3)), "INVALID_PATH_SCHEDULING_STRATEGY_TYPE"},
      {Utils::FrameTypeToString(FrameType::kPathEventFrame), "kPathEventFrame"},
      {Utils::FrameTypeToString(As<FrameType>(7)), "INVALID_FRAME_TYPE"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(UtilsTest, PlotSwitchStartsOffAndCanBeSet) {
  EXPECT_FALSE(IsKvtPlotEnabled());
  SetEnableKvtPlot(true);
  EXPECT_TRUE(IsKvtPlotEnabled());
  // The switch outlives the test, so leaving it on would fail the first check if the test were
  // repeated in the same process.
  SetEnableKvtPlot(false);
}

}  // namespace
}  // namespace quaro::kvt::test
