#include <gtest/gtest.h>

#include <functional>

#include "kvt/base/delayed_destructor.h"

namespace quaro::kvt::test {
namespace {

// An object that calls out to its owner, which may destroy it from inside the call.
class Caller : public DelayedDestructor {
 public:
  explicit Caller(bool* deleted) : deleted_(deleted) {}

  // Runs |owner| inside a guarded call and reports whether this object still existed afterwards
  // from the caller's point of view (it must: deletion waits for the outermost guard).
  void Call(const std::function<void(Caller*)>& owner) {
    DestructorGuard guard(this);
    owner(this);
    // Touching members here is safe even when Destroy was called inside |owner|.
    ++calls_;
  }

  int calls() const { return calls_; }

 private:
  ~Caller() override { *deleted_ = true; }

  bool* deleted_;
  int calls_ = 0;
};

TEST(DelayedDestructorTest, DestroyOutsideCallbacksDeletesAtOnce) {
  bool deleted = false;
  auto* caller = new Caller(&deleted);
  caller->Destroy();
  EXPECT_TRUE(deleted);
}

TEST(DelayedDestructorTest, DestroyInsideNestedCallbacksWaitsForTheOutermost) {
  bool deleted = false;
  auto* caller = new Caller(&deleted);
  caller->Call([&](Caller* outer) {
    outer->Call([&](Caller* inner) {
      inner->Destroy();
      EXPECT_FALSE(deleted);
      inner->Destroy();  // a second request changes nothing
      EXPECT_TRUE(inner->destroy_pending());
    });
    EXPECT_FALSE(deleted);  // the inner guard returned, the outer one is still running
    EXPECT_EQ(outer->calls(), 1);
  });
  EXPECT_TRUE(deleted);
}

TEST(DelayedDestructorTest, GuardWithoutDestroyLeavesTheObjectAlive) {
  bool deleted = false;
  auto* caller = new Caller(&deleted);
  caller->Call([](Caller*) {});
  EXPECT_FALSE(deleted);
  EXPECT_FALSE(caller->in_callback());
  caller->Destroy();
  EXPECT_TRUE(deleted);
}

}  // namespace
}  // namespace quaro::kvt::test
