// The libevent test platform itself: a delegate dropped right after it was made stops its loop,
// whether or not the loop thread has started running yet.
#include "tests/support/LibeventTransportDelegate.h"

#include <gtest/gtest.h>

#include <memory>

namespace xq::test {
namespace {

TEST(LibeventTransportDelegateTest, ADelegateDroppedAtOnceStopsItsLoop) {
  for (int i = 0; i < 200; ++i) std::make_shared<LibeventTransportDelegate>().reset();
}

}  // namespace
}  // namespace xq::test
