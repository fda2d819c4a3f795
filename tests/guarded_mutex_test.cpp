#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/guarded_mutex.hpp"

namespace nucore {
namespace {

TEST(GuardedMutex, ExceptionInsideHeldLockMarksItUnusable) {
  GuardedMutex m;
  {
    GuardedMutex::Hold hold(m);
    EXPECT_TRUE(hold.usable());
  }
  EXPECT_FALSE(m.unusable());
  try {
    GuardedMutex::Hold hold(m);
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error &) {
  }
  EXPECT_TRUE(m.unusable());
  GuardedMutex::Hold again(m);  // still lockable: the mark is not a deadlock
  EXPECT_FALSE(again.usable());
}

TEST(GuardedMutex, ExceptionCaughtInsideScopeLeavesItUsable) {
  GuardedMutex m;
  {
    GuardedMutex::Hold hold(m);
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error &) {
    }
  }
  EXPECT_FALSE(m.unusable());
}

// The handler form: the same mark as a Hold, the value of the call passed
// through, and the lock free again after a throw.
TEST(GuardedMutex, LockedCallMarksItUnusableOnlyWhenItThrows) {
  GuardedMutex m;
  EXPECT_EQ(m.locked([](bool usable) { return usable ? 7 : -1; }), 7);
  {
    GuardedMutex::Hold hold(m);  // a throw caught inside the call leaves it usable
  }
  EXPECT_EQ(m.locked([](bool usable) {
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error &) {
    }
    return usable;
  }),
            true);
  EXPECT_FALSE(m.unusable());
  EXPECT_THROW(m.locked([](bool) -> int { throw std::runtime_error("holder fails"); }),
               std::runtime_error);
  EXPECT_TRUE(m.unusable());
  EXPECT_FALSE(m.locked([](bool usable) { return usable; }));
  GuardedMutex::Hold again(m);  // unlocked by the throw
  EXPECT_FALSE(again.usable());
}

TEST(GuardedMutex, ThreadedHoldersExcludeEachOther) {
  GuardedMutex m;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      GuardedMutex::Hold hold(m);
      ++counter;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace nucore
