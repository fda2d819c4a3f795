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
