// Behaviour of the thread-safe containers: locking of copies, assignment and runLocked, the
// unique vector's rule, and consistency under concurrent writers.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <iterator>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "foundation/XQList.h"
#include "foundation/XQMap.h"
#include "foundation/XQSet.h"
#include "foundation/XQUniqueVector.h"
#include "foundation/XQVector.h"

namespace tenvik {
namespace {

// Whether another thread can take |container|'s lock right now.
bool lockableFromAnotherThread(const XQSTLBase& container) {
  bool taken = false;
  // The probe needs its own thread: the lock can be taken again by the thread that holds it, so a
  // try from the caller could succeed even if a lock had been left behind.
  std::thread prober([&] {
    taken = container.try_lock();
    if (taken) {
      container.unlock();
    }
  });
  // Joining first makes the prober's write to taken visible and keeps the captured local alive
  // while it runs.
  prober.join();
  return taken;
}

TEST(XQContainersTest, SelfAssignmentTakesNoLock) {
  XQVector<int> vector{1, 2, 3};
  XQMap<std::string, int> map{{"a", 1}};
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    vector.lock();
    map.lock();
    locked.set_value();
    release.get_future().wait();
    map.unlock();
    vector.unlock();
  });
  // Without this wait the assignments could run before the holder has its locks, and the test
  // would prove nothing.
  locked.get_future().wait();
  auto& sameVector = vector;
  vector = sameVector;  // would block on the holder's lock if it took one
  auto& sameMap = map;
  map = sameMap;
  // Comes after both assignments, so they ran while another thread held the locks; a failure shows
  // as a hang.
  release.set_value();
  holder.join();
  EXPECT_EQ(vector.copy(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(map.size(), 1u);
}

// The threads assign in opposite directions, so locking the target first and then the source would
// soon leave each waiting for the other.
TEST(XQContainersTest, CrossAssignmentOnTwoThreadsDoesNotDeadlock) {
  XQVector<int> a{1};
  XQVector<int> b{2, 2};
  XQMap<int, int> m{{1, 1}};
  XQMap<int, int> n{{2, 2}, {3, 3}};
  std::thread first([&] {
    for (int i = 0; i < 20000; ++i) {
      a = b;
      m = n;
    }
  });
  std::thread second([&] {
    for (int i = 0; i < 20000; ++i) {
      b = a;
      n = m;
    }
  });
  first.join();
  second.join();
  // Equality holds only if each assignment is one step. If both threads read first and stored
  // afterwards, a could end as {2, 2} and b as {1}.
  EXPECT_EQ(a.copy(), b.copy());
  EXPECT_EQ(m.copy(), n.copy());
}

TEST(XQContainersTest, ConcurrentWritersLeaveConsistentContainers) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  XQVector<int> vector;
  XQMap<int, int> map;
  XQSet<int> set;
  XQList<int> list;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread has its own range, such as 2000 to 3999 for t = 1, so map keys do not
        // collide and each erase removes the thread's own entry.
        const int value = t * kPerThread + i;
        vector.push_back(value);
        map.insert({value, value});
        set.insert(value % 100);
        list.push_back(value);
        if (i % 2 == 1) {
          map.erase(value);
          // May remove another thread's element, but the list cannot be empty here: each thread
          // has pushed twice for every pop.
          list.pop_front();
        }
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  // 4 threads times 2000 pushes give 8000. Odd rounds remove one entry each, leaving 4000 in the
  // map and the list, and the remainders modulo 100 leave 100 in the set.
  EXPECT_EQ(vector.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(map.size(), size_t{kThreads * kPerThread / 2});
  EXPECT_EQ(set.size(), 100u);
  EXPECT_EQ(list.size(), size_t{kThreads * kPerThread / 2});
}

TEST(XQContainersTest, UniqueVectorKeepsFirstOccurrenceOrder) {
  XQUniqueVector<std::string> ids;
  for (const char* id : {"b", "a", "b", "c", "a"}) {
    ids.push_back(id);
  }
  EXPECT_EQ(ids.copy(), (std::vector<std::string>{"b", "a", "c"}));
}

// The search for a duplicate and the append must happen under one lock; otherwise two threads
// could both find "same" absent and both add it.
TEST(XQContainersTest, UniqueVectorStoresARacedValueOnce) {
  for (int round = 0; round < 50; ++round) {
    XQUniqueVector<std::string> ids;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t) {
      adders.emplace_back([&] {
        start.wait();
        ids.push_back(std::string("same"));
      });
    }
    // Releases the waiting adders together to make their calls overlap; the 50 rounds are there
    // because one round may miss the race.
    go.set_value();
    for (auto& adder : adders) {
      adder.join();
    }
    ASSERT_EQ(ids.size(), 1u);
  }
}

TEST(XQContainersTest, MoveConstructionEmptiesTheSourceWhichStaysUsable) {
  XQVector<std::string> source{"x", "y"};
  XQVector<std::string> target(std::move(source));
  EXPECT_EQ(target.size(), 2u);
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the source stays usable
  source.push_back("z");
  EXPECT_EQ(source.copy(), (std::vector<std::string>{"z"}));
}

TEST(XQContainersTest, MapFromInitializerListKeepsFirstValueOfRepeatedKey) {
  XQMap<std::string, int> map{{"k", 1}, {"j", 2}, {"k", 3}};
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("k"), 1);
  // Inserting an existing key leaves its value alone, just as in the initializer list.
  map.insert({"k", 4});
  EXPECT_EQ(map.at("k"), 1);
}

TEST(XQContainersTest, RunLockedMayUseTheSameContainer) {
  XQSet<int> set{1, 2, 3};
  set.runLocked([&] {
    for (auto it = set.begin(); it != set.end();) {
      // Erasing invalidates the iterator, so the loop continues from the one erase returns and
      // steps forward itself only when nothing was removed.
      it = (*it % 2 == 0) ? set.erase(it) : std::next(it);
    }
    set.insert(7);
  });
  EXPECT_EQ(set.copy(), (std::set<int>{1, 3, 7}));
  // The calls inside runLocked may lock again, so this checks that the lock is fully released at
  // the end.
  EXPECT_TRUE(lockableFromAnotherThread(set));
}

TEST(XQContainersTest, EraseOfLastElementReturnsEnd) {
  XQVector<int> vector{1, 2};
  // The returned iterator and end() are compared under one lock, so no other change can come
  // between them.
  vector.runLocked([&] {
    auto next = vector.erase(vector.begin() + 1);
    EXPECT_EQ(next, vector.end());
  });
  EXPECT_EQ(vector.copy(), std::vector<int>{1});
}

TEST(XQContainersTest, RunLockedWithEmptyCallableThrowsAndUnlocks) {
  XQMap<int, int> map;
  EXPECT_THROW(map.runLocked(std::function<void()>()), std::bad_function_call);
  EXPECT_THROW(map.runLocked([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // Both exceptions left runLocked early, and the lock must have been released on that way out
  // too.
  EXPECT_TRUE(lockableFromAnotherThread(map));
}

TEST(XQContainersTest, ListSplicesAnotherListAndTakesItsElements) {
  XQList<int> a;
  XQList<int> b;
  a.push_back(1);
  b.push_back(2);
  b.push_back(3);
  a.splice(a.end(), b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(a.take(), (std::list<int>{1, 2, 3}));
  EXPECT_TRUE(a.empty());
}

TEST(XQContainersTest, ListSplicesAtAPositionOneElementOrARange) {
  XQList<int> a;
  XQList<int> b;
  for (int v : {1, 5}) a.push_back(v);
  for (int v : {2, 3, 4, 6}) b.push_back(v);
  // Both locks are held throughout because the iterators are used across several calls. a starts
  // as 1 5 and b as 2 3 4 6; the splices turn a into 1 5 6, then 1 3 4 5 6, then 0 1 3 4 5 6, then
  // 0 1 2 3 4 5 6, and the last moves 0 to the end.
  a.runLocked([&] {
    b.runLocked([&] {
      // List iterators survive splicing, so this one still points to 5 after 6 has been added
      // behind it.
      auto second = std::next(a.begin());
      auto six = std::prev(b.end());
      a.splice(a.end(), b, six);                                  // one element, at the end
      a.splice(second, b, std::next(b.begin()), b.end());         // a range, before 5
      a.splice(a.begin(), std::list<int>{0});                     // a whole plain list, in front
      a.splice(std::next(a.begin(), 2), b);                       // the rest of b, before 3
      a.splice(a.end(), a, a.begin());                            // within the list itself
    });
  });
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(a.take(), (std::list<int>{1, 2, 3, 4, 5, 6, 0}));

  XQList<int> self;
  self.push_back(7);
  self.splice(self.end(), self);  // a whole list into itself: unchanged
  EXPECT_EQ(self.copy(), (std::list<int>{7}));
}

}  // namespace
}  // namespace tenvik
