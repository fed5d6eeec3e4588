// What the loss-detection tests share: the forced delay that leaves the decision to an
// algorithm's own rules.
#pragma once

#include "transport/time/time.h"

namespace quaro::kvt::test {

// A negative forced delay: DetectLostPackets applies the algorithm's own rules.
inline const time::Time::Delta kOwnRules = time::Time::Delta::FromMicroseconds(-1);

}  // namespace quaro::kvt::test
