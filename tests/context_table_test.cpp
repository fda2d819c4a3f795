#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "fusion/context_table.hpp"

namespace nucore {
namespace {

std::atomic<uint64_t> g_now{0};
uint64_t test_clock() {
  return g_now.load();
}

// A lookup whose context is not needed.
void touch(uint64_t key) {
  (void)context_for(key);
}

class ContextTableTest : public testing::Test {
 protected:
  void SetUp() override {
    clear_contexts_for_testing();
    g_now = 1'000'000;
    set_clock_for_testing(&test_clock);
  }
  void TearDown() override {
    set_clock_for_testing(nullptr);
    clear_contexts_for_testing();
  }
};

TEST_F(ContextTableTest, ZeroAndOneNameOneContext) {
  const auto zero = context_for(0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(context_for(1), zero);
  EXPECT_NE(context_for(2), zero);
  EXPECT_EQ(context_count_for_testing(), 2u);
}

TEST_F(ContextTableTest, IdleExpiryBoundary) {
  const auto ctx = context_for(5);
  device_templates_for(*ctx, 9).next_tid = 30;

  g_now += 3600;  // idle exactly 3600 s: kept
  EXPECT_EQ(context_for(5), ctx);

  g_now += 3601;  // idle 3601 s: dropped by a call for any key
  const auto other = context_for(6);
  EXPECT_EQ(context_count_for_testing(), 1u);
  // A caller still holding it works on the detached context.
  EXPECT_EQ(ctx->devices.at(9).next_tid, 30u);
  const auto fresh = context_for(5);
  EXPECT_NE(fresh, ctx);
  EXPECT_TRUE(fresh->devices.empty());
}

TEST_F(ContextTableTest, ExpiryRemovesEveryIdleEntryAndOnlyThose) {
  std::vector<std::shared_ptr<FusionContext>> held;
  for (uint64_t key = 10; key < 20; ++key) {
    held.push_back(context_for(key));
    g_now += 100;  // key k last used at 1'000'000 + 100 * (k - 10)
  }
  g_now = 1'000'000 + 450 + 3600;  // keys 10..14 idle more than 3600 s, 15..19 not
  touch(99);
  EXPECT_EQ(context_count_for_testing(), 6u);
  for (uint64_t key = 15; key < 20; ++key) EXPECT_EQ(context_for(key), held[key - 10]) << key;
}

TEST_F(ContextTableTest, EvictsTheLeastRecentlyUsedAtTheLimit) {
  std::vector<std::shared_ptr<FusionContext>> held(kContextTableLimit + 1);
  for (uint64_t key = 1; key < kContextTableLimit; ++key) {
    held[key] = context_for(key);
    ++g_now;
  }
  EXPECT_EQ(context_count_for_testing(), kContextTableLimit - 1);
  EXPECT_EQ(context_for(1), held[1]);  // key 1 is now the most recent; key 2 the least
  ++g_now;
  held[kContextTableLimit] = context_for(kContextTableLimit);  // 2048th entry: nothing evicted
  EXPECT_EQ(context_count_for_testing(), kContextTableLimit);
  ++g_now;
  const auto newcomer = context_for(100000);
  EXPECT_EQ(context_count_for_testing(), kContextTableLimit);
  for (const uint64_t key : {uint64_t{1}, uint64_t{3}, uint64_t{1000}, kContextTableLimit})
    EXPECT_EQ(context_for(key), held[key]) << key;
  EXPECT_EQ(context_for(100000), newcomer);
  EXPECT_NE(context_for(2), held[2]);  // evicted: a new, empty context
}

TEST_F(ContextTableTest, EqualTimesEvictTheEarliestTouched) {
  for (uint64_t key = 1; key <= kContextTableLimit; ++key) touch(key);
  const auto first = context_for(1);  // all share one time; key 1 now touched last
  touch(5000);                        // evicts key 2
  EXPECT_EQ(context_for(1), first);
  EXPECT_EQ(context_count_for_testing(), kContextTableLimit);
  const auto three = context_for(3);
  touch(2);  // absent: created again, evicting key 4
  EXPECT_EQ(context_for(3), three);
  EXPECT_EQ(context_count_for_testing(), kContextTableLimit);
}

TEST_F(ContextTableTest, ClockGoingBackwards) {
  g_now = 10'000;
  const auto a = context_for(1);
  const auto b = context_for(2);

  g_now = 5'000;                 // the clock steps back: idle times count as 0, nothing expires
  EXPECT_EQ(context_for(1), a);  // a is now last used at 5000, earlier than b
  const auto c = context_for(3);
  EXPECT_EQ(context_count_for_testing(), 3u);

  // a and c were last used 3601 s ago; b's last use still lies ahead.
  g_now = 8'601;
  touch(4);
  EXPECT_EQ(context_count_for_testing(), 2u);
  EXPECT_EQ(context_for(2), b);
  EXPECT_NE(context_for(1), a);
}

TEST_F(ContextTableTest, EvictionAfterClockWentBackPicksSmallestLastUsed) {
  g_now = 50'000;
  for (uint64_t key = 1; key < kContextTableLimit; ++key) touch(key);
  g_now = 40'000;  // back: key 2048 gets the smallest last_used although touched last
  const auto last = context_for(kContextTableLimit);
  g_now = 40'001;
  touch(1);
  touch(99999);  // evicts key 2048
  EXPECT_EQ(context_count_for_testing(), kContextTableLimit);
  EXPECT_NE(context_for(kContextTableLimit), last);
}

TEST_F(ContextTableTest, ConcurrentCallersKeepTheLimit) {
  set_clock_for_testing(nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (uint64_t i = 0; i < 5000; ++i) {
        const auto ctx = context_for((i * 7 + static_cast<uint64_t>(t)) % 3000);
        GuardedMutex::Hold hold(ctx->lock);
        device_templates_for(*ctx, static_cast<uint32_t>(t)).next_tid++;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_LE(context_count_for_testing(), kContextTableLimit);
}

}  // namespace
}  // namespace nucore
