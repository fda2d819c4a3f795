#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fusion/context_table.hpp"
#include "request/thread_caches.hpp"

namespace nucore {
namespace {

std::atomic<uint64_t> g_now{0};
uint64_t test_clock() {
  return g_now.load();
}

// A lookup whose context is not needed.
void touch(uint64_t key) {
  (void)context_for(key, thread_context_cache());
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
  const auto zero = context_for(0, thread_context_cache());
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(context_for(1, thread_context_cache()), zero);
  EXPECT_NE(context_for(2, thread_context_cache()), zero);
  EXPECT_EQ(context_count_for_testing(), 2u);
}

TEST_F(ContextTableTest, IdleExpiryBoundary) {
  const auto ctx = context_for(5, thread_context_cache());
  device_templates_for(*ctx, 9).next_tid = 30;

  g_now += 3600;  // idle exactly 3600 s: kept
  EXPECT_EQ(context_for(5, thread_context_cache()), ctx);

  g_now += 3601;  // idle 3601 s: dropped by a call for any key
  const auto other = context_for(6, thread_context_cache());
  EXPECT_EQ(context_count_for_testing(), 1u);
  // A caller still holding it works on the detached context.
  EXPECT_EQ(ctx->devices.at(9).next_tid, 30u);
  const auto fresh = context_for(5, thread_context_cache());
  EXPECT_NE(fresh, ctx);
  EXPECT_TRUE(fresh->devices.empty());
}

TEST_F(ContextTableTest, ExpiryRemovesEveryIdleEntryAndOnlyThose) {
  std::vector<std::shared_ptr<FusionContext>> held;
  for (uint64_t key = 10; key < 20; ++key) {
    held.push_back(context_for(key, thread_context_cache()));
    g_now += 100;  // key k last used at 1'000'000 + 100 * (k - 10)
  }
  g_now = 1'000'000 + 450 + 3600;  // keys 10..14 idle more than 3600 s, 15..19 not
  touch(99);
  EXPECT_EQ(context_count_for_testing(), 6u);
  for (uint64_t key = 15; key < 20; ++key)
    EXPECT_EQ(context_for(key, thread_context_cache()), held[key - 10]) << key;
}

TEST_F(ContextTableTest, EvictsTheLeastRecentlyUsedAtTheLimit) {
  std::vector<std::shared_ptr<FusionContext>> held(kContextTableLimit + 1);
  for (uint64_t key = 1; key < kContextTableLimit; ++key) {
    held[key] = context_for(key, thread_context_cache());
    ++g_now;
  }
  EXPECT_EQ(context_count_for_testing(), kContextTableLimit - 1);
  EXPECT_EQ(context_for(1, thread_context_cache()),
            held[1]);  // key 1 is now the most recent; key 2 the least
  ++g_now;
  held[kContextTableLimit] =
      context_for(kContextTableLimit, thread_context_cache());  // 2048th entry: nothing evicted
  EXPECT_EQ(context_count_for_testing(), kContextTableLimit);
  ++g_now;
  const auto newcomer = context_for(100000, thread_context_cache());
  EXPECT_EQ(context_count_for_testing(), kContextTableLimit);
  for (const uint64_t key : {uint64_t{1}, uint64_t{3}, uint64_t{1000}, kContextTableLimit})
    EXPECT_EQ(context_for(key, thread_context_cache()), held[key]) << key;
  EXPECT_EQ(context_for(100000, thread_context_cache()), newcomer);
  EXPECT_NE(context_for(2, thread_context_cache()), held[2]);  // evicted: a new, empty context
}

TEST_F(ContextTableTest, EqualTimesEvictTheEarliestTouched) {
  for (uint64_t key = 1; key <= kContextTableLimit; ++key) touch(key);
  const auto first =
      context_for(1, thread_context_cache());  // all share one time; key 1 now touched last
  touch(5000);                                 // evicts key 2
  EXPECT_EQ(context_for(1, thread_context_cache()), first);
  EXPECT_EQ(context_count_for_testing(), kContextTableLimit);
  const auto three = context_for(3, thread_context_cache());
  touch(2);  // absent: created again, evicting key 4
  EXPECT_EQ(context_for(3, thread_context_cache()), three);
  EXPECT_EQ(context_count_for_testing(), kContextTableLimit);
}

TEST_F(ContextTableTest, ClockGoingBackwards) {
  g_now = 10'000;
  const auto a = context_for(1, thread_context_cache());
  const auto b = context_for(2, thread_context_cache());

  g_now = 5'000;  // the clock steps back: idle times count as 0, nothing expires
  EXPECT_EQ(context_for(1, thread_context_cache()),
            a);  // a is now last used at 5000, earlier than b
  const auto c = context_for(3, thread_context_cache());
  EXPECT_EQ(context_count_for_testing(), 3u);

  // a and c were last used 3601 s ago; b's last use still lies ahead.
  g_now = 8'601;
  touch(4);
  EXPECT_EQ(context_count_for_testing(), 2u);
  EXPECT_EQ(context_for(2, thread_context_cache()), b);
  EXPECT_NE(context_for(1, thread_context_cache()), a);
}

TEST_F(ContextTableTest, EvictionAfterClockWentBackPicksSmallestLastUsed) {
  g_now = 50'000;
  for (uint64_t key = 1; key < kContextTableLimit; ++key) touch(key);
  g_now = 40'000;  // back: key 2048 gets the smallest last_used although touched last
  const auto last = context_for(kContextTableLimit, thread_context_cache());
  g_now = 40'001;
  touch(1);
  touch(99999);  // evicts key 2048
  EXPECT_EQ(context_count_for_testing(), kContextTableLimit);
  EXPECT_NE(context_for(kContextTableLimit, thread_context_cache()), last);
}

// A thread that asks again for the context it got last finds it without the
// table's lock; those uses must take their exact place in the order all the
// same, also within one second and when the clock steps back.
TEST_F(ContextTableTest, RepeatedUseKeepsItsPlaceInTheOrder) {
  // One second throughout: only the order of the uses tells them apart.
  for (uint64_t key = 1; key <= kContextTableLimit; ++key) touch(key);
  const std::weak_ptr<FusionContext> one = context_for(1, thread_context_cache());
  touch(1);  // asked again: this thread reuses key 1 without the lock
  touch(2);
  touch(1);
  touch(3);  // order: 4 .. 2048, 2, 1, 3
  const std::weak_ptr<FusionContext> two = context_for(2, thread_context_cache()),
                                     three = context_for(3, thread_context_cache());
  touch(1);
  touch(3);  // order: 4 .. 2048, 2, 1, 3
  uint64_t fresh = 100'000;
  for (uint64_t key = 4; key <= kContextTableLimit; ++key) touch(fresh++);
  EXPECT_FALSE(two.expired() || one.expired() || three.expired());
  touch(fresh++);
  EXPECT_TRUE(two.expired());
  EXPECT_FALSE(one.expired() || three.expired());
  touch(fresh++);
  EXPECT_TRUE(one.expired());
  EXPECT_FALSE(three.expired());
  EXPECT_EQ(context_count_for_testing(), kContextTableLimit);
}

TEST_F(ContextTableTest, RepeatedUseAfterTheClockWentBack) {
  g_now = 10'000;
  const auto a = context_for(1, thread_context_cache());
  touch(1);
  const auto b = context_for(2, thread_context_cache());
  touch(1);  // reused at 10'000
  g_now = 5'000;
  EXPECT_EQ(context_for(1, thread_context_cache()),
            a);   // a is now last used at 5000, earlier than b
  g_now = 8'601;  // a idle 3601 s; b's last use lies ahead
  EXPECT_NE(context_for(1, thread_context_cache()), a);
  EXPECT_EQ(context_count_for_testing(), 2u);
  EXPECT_EQ(context_for(2, thread_context_cache()), b);
}

// The sweep runs before a call that reuses its context, and that context
// itself expires like any other.
TEST_F(ContextTableTest, RepeatedUseExpiresIdleEntries) {
  const auto a = context_for(5, thread_context_cache());
  touch(5);
  const std::weak_ptr<FusionContext> six = context_for(6, thread_context_cache());
  g_now += 3000;
  EXPECT_EQ(context_for(5, thread_context_cache()), a);
  g_now += 601;  // 6 idle 3601 s
  EXPECT_EQ(context_for(5, thread_context_cache()), a);
  EXPECT_TRUE(six.expired());
  EXPECT_EQ(context_count_for_testing(), 1u);
  g_now += 3601;  // a idle 3601 s, held here: the table drops it all the same
  const auto fresh = context_for(5, thread_context_cache());
  EXPECT_NE(fresh, a);
  EXPECT_TRUE(fresh->devices.empty());
  EXPECT_EQ(context_for(5, thread_context_cache()), fresh);
  EXPECT_EQ(context_count_for_testing(), 1u);
}

// The context a thread reuses may be dropped by another thread's call: its
// next use must find that out (the caller still holds it, so it is alive)
// and get the table's new entry.
TEST_F(ContextTableTest, ReusedContextDroppedByAnotherThread) {
  const struct {
    const char *name;
    void (*drop)();  // drops key 5, run on another thread
  } cases[] = {
      {"evicted",
       [] {
         for (uint64_t key = 100'000; key < 100'000 + kContextTableLimit; ++key) touch(key);
       }},
      {"expired",
       [] {
         g_now += 3601;
         touch(99);
         g_now -= 3601;  // back: key 5 would not look idle now
       }},
      {"cleared", [] { clear_contexts_for_testing(); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    clear_contexts_for_testing();
    const auto held = context_for(5, thread_context_cache());
    touch(5);
    device_templates_for(*held, 1).next_tid = 40;
    std::thread(c.drop).join();
    const auto fresh = context_for(5, thread_context_cache());
    EXPECT_NE(fresh, held);
    EXPECT_TRUE(fresh->devices.empty());
    EXPECT_EQ(context_for(5, thread_context_cache()), fresh);  // in the table now
    EXPECT_EQ(held->devices.at(1).next_tid, 40u);
  }
}

// A thread's cache holds the context of its last call, so a context another
// thread's call drops stays alive until this thread calls again, and no
// longer: then it goes back to memory, whatever key the call is for.
TEST_F(ContextTableTest, DroppedContextGoesAtItsThreadsNextCall) {
  for (const uint64_t next_key : {5u, 6u}) {
    SCOPED_TRACE(next_key);
    clear_contexts_for_testing();
    const std::weak_ptr<FusionContext> five = context_for(5, thread_context_cache());
    touch(5);
    std::thread([] { clear_contexts_for_testing(); }).join();
    EXPECT_FALSE(five.expired());
    touch(next_key);
    EXPECT_TRUE(five.expired());
  }
}

// Threads reusing their own contexts while another fills the table and
// the clock jumps past the idle limit: no caller may keep using a context
// the table dropped. Afterwards, each thread's next context is the table's.
TEST_F(ContextTableTest, ThreadedReuseDuringEvictionAndExpiry) {
  std::atomic<bool> stop{false};
  std::atomic<int> turn{-1}, checked{-1};  // the worker to look up once more; the last done
  std::shared_ptr<FusionContext> last[2];
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w)
    workers.emplace_back([w, &stop, &turn, &checked, &last] {
      const uint64_t key = 1 + static_cast<uint64_t>(w);
      while (!stop.load()) {
        const auto ctx = context_for(key, thread_context_cache());
        GuardedMutex::Hold hold(ctx->lock);
        device_templates_for(*ctx, 0).next_tid++;
      }
      for (int t; (t = turn.load()) != w;) turn.wait(t);
      last[w] = context_for(key, thread_context_cache());
      checked = w;
      checked.notify_all();
    });
  std::thread churn([&stop] {
    for (uint64_t i = 0; !stop.load(); ++i) {
      touch(1000 + i % (2 * kContextTableLimit));
      if (i % 4096 == 4095) g_now += 3601;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  churn.join();
  for (int w = 0; w < 2; ++w) {
    turn = w;
    turn.notify_all();
    for (int c; (c = checked.load()) != w;) checked.wait(c);
    EXPECT_EQ(context_for(1 + static_cast<uint64_t>(w), thread_context_cache()), last[w]) << w;
  }
  for (auto &th : workers) th.join();
  EXPECT_LE(context_count_for_testing(), kContextTableLimit);
}

TEST_F(ContextTableTest, ConcurrentCallersKeepTheLimit) {
  set_clock_for_testing(nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (uint64_t i = 0; i < 5000; ++i) {
        const auto ctx =
            context_for((i * 7 + static_cast<uint64_t>(t)) % 3000, thread_context_cache());
        GuardedMutex::Hold hold(ctx->lock);
        device_templates_for(*ctx, static_cast<uint32_t>(t)).next_tid++;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_LE(context_count_for_testing(), kContextTableLimit);
}

}  // namespace
}  // namespace nucore
