// The shared helpers of the public-API tests: a completion that never comes ends the wait with a
// failure in bounded time, and ids put into expected lines replace every mark.
#include "tests/api/ApiTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace quarochat::test {
namespace {

TEST(ApiTestHelpersTest, ACompletionThatNeverComesFailsTheWaitInsteadOfHangingIt) {
  std::function<void(int)> kept;  // held, never called
  EXPECT_THROW(awaitCompletion<int>([&](std::function<void(int)> done) { kept = std::move(done); },
                                    std::chrono::seconds(1)),
               std::runtime_error);
  EXPECT_EQ(awaitCompletion<int>([](std::function<void(int)> done) { done(7); }), 7);
}

TEST(ApiTestHelpersTest, IdsReplaceEveryMarkOnce) {
  EXPECT_EQ(withIds("<t> <t> by <u>", {{"<t>", "t1"}, {"<u>", "alice"}}), "t1 t1 by alice");
  // An id holding its own mark is not replaced again.
  EXPECT_EQ(withIds("<t>,<t>", {{"<t>", "<t>x"}}), "<t>x,<t>x");
  EXPECT_EQ(withIds("none", {{"<t>", "t1"}}), "none");
}

}  // namespace
}  // namespace quarochat::test
