// Log texts of the engine's enumerations, and the process-wide plot switch that gates the plot
// lines of the FEC adapter, loss differentiation, the bandwidth sampler and the BBR and Copa senders.
#pragma once

#include <string>

#include "kvt/base/kvt_types.h"

namespace quaro::kvt {

class Utils {
 public:
  Utils() = delete;

  // Each returns the log text of |value|, or the enumeration's invalid text beyond its values.
  static std::string PerspectiveToString(Perspective value);
  static std::string SourceToString(Source value);
  // Values beyond the named ones give their decimal digits.
  static std::string ErrorCodeToString(ErrorCode value);
  static std::string WriteResultToString(WriteResult value);
  static std::string AddressChangeTypeToString(AddressChangeType value);
  static std::string ErrorEventTypeToString(ErrorEventType value);
  static std::string AckDelayAlgorithmTypeToString(AckDelayAlgorithmType value);
  static std::string ReinjectionStrategyToString(ReinjectionStrategy value);
  static std::string PathSchedulingStrategyToString(PathSchedulingStrategy value);
  static std::string FrameTypeToString(FrameType value);
};

// Returns the plot switch (off at start).
bool IsKvtPlotEnabled();
// Sets the plot switch to |enabled|.
void SetEnableKvtPlot(bool enabled);

}  // namespace quaro::kvt
