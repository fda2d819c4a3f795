/*
 * Tests for HandleTable, which files shared objects under 64-bit handles counted up from the first
 * number given as its template argument. add draws a number with next_handle and files the object
 * under it; insert files under a number the caller chooses and refuses zero and numbers already
 * filed; acquire returns a shared pointer or null; remove drops the entry. All of these go through
 * the GuardedMutex that guard() exposes. Once that lock is marked unusable, each operation fails,
 * yet add still draws a number.
 */
#include "common/handle_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace nucore {
namespace {

using Table = HandleTable<int, 1000000>;

// Plays a holder that failed while holding the lock: the mark stays set.
template <typename T>
void mark_unusable(T &table) {
  // Leaving a Hold on the table's guard by a throw sets the unusable mark; the catch only keeps
  // the exception from escaping the helper.
  try {
    GuardedMutex::Hold hold(table.guard());
    throw 1;
  } catch (int) {
  }
}

TEST(HandleTable, IssuesNumbersFromTheFirstHandleUp) {
  Table table;
  const uint64_t first = table.add(std::make_shared<int>(7));
  // With a first handle of 1000000, the first add gets exactly that number.
  EXPECT_EQ(first, 1000000u);
  const uint64_t reserved = table.next_handle();
  EXPECT_EQ(reserved, 1000001u);
  // A reserved number that is never filed stays lost.
  EXPECT_EQ(table.add(std::make_shared<int>(8)), 1000002u);
  // reserved was drawn but never filed, so acquire finds nothing until insert files it.
  EXPECT_EQ(table.acquire(reserved), nullptr);
  EXPECT_TRUE(table.insert(reserved, std::make_shared<int>(9)));
  EXPECT_EQ(*table.acquire(first), 7);
  EXPECT_EQ(*table.acquire(reserved), 9);
  EXPECT_EQ(*table.acquire(1000002), 8);
}

TEST(HandleTable, RefusesHandleZeroAndDuplicates) {
  Table table;
  EXPECT_FALSE(table.insert(0, std::make_shared<int>(1)));
  EXPECT_EQ(table.acquire(0), nullptr);
  EXPECT_FALSE(table.remove(0));
  const uint64_t h = table.add(std::make_shared<int>(1));
  // insert on a number already filed returns false and keeps the first object, as the next line
  // checks.
  EXPECT_FALSE(table.insert(h, std::make_shared<int>(2)));
  EXPECT_EQ(*table.acquire(h), 1);
}

TEST(HandleTable, RemoveLeavesHeldReferencesAlive) {
  Table table;
  auto object = std::make_shared<int>(42);
  std::weak_ptr<int> watch = object;
  const uint64_t h = table.add(std::move(object));
  auto held = table.acquire(h);
  // remove erases only the table's reference: held still owns the int, so watch stays live until
  // held is reset, and a second remove finds nothing.
  EXPECT_TRUE(table.remove(h));
  EXPECT_FALSE(table.remove(h));
  EXPECT_EQ(table.acquire(h), nullptr);
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(*held, 42);
  held.reset();
  EXPECT_TRUE(watch.expired());
}

// An object whose destructor uses the table: destroyed under the table's lock
// it would deadlock, so this also shows that remove drops it outside the lock.
struct UsesTableWhenDestroyed {
  UsesTableWhenDestroyed(HandleTable<UsesTableWhenDestroyed, 1> *t, bool *d)
      : table(t), destroyed(d) {}
  UsesTableWhenDestroyed(const UsesTableWhenDestroyed &) = delete;
  UsesTableWhenDestroyed &operator=(const UsesTableWhenDestroyed &) = delete;
  HandleTable<UsesTableWhenDestroyed, 1> *table;
  bool *destroyed;
  // acquire takes the table's lock, so if remove dropped the last reference while holding that
  // lock, this destructor would block on it.
  ~UsesTableWhenDestroyed() {
    (void)table->acquire(1);
    *destroyed = true;
  }
};

TEST(HandleTable, DestroysRemovedObjectsOutsideTheLock) {
  HandleTable<UsesTableWhenDestroyed, 1> table;
  bool destroyed = false;
  const uint64_t h = table.add(std::make_shared<UsesTableWhenDestroyed>(&table, &destroyed));
  EXPECT_TRUE(table.remove(h));
  EXPECT_TRUE(destroyed);
}

TEST(HandleTable, UnusableLockFailsEveryOperation) {
  Table table;
  const uint64_t live = table.add(std::make_shared<int>(1));
  mark_unusable(table);
  EXPECT_EQ(table.add(std::make_shared<int>(2)), 0u);  // draws 1000001 and loses it
  EXPECT_EQ(table.acquire(live), nullptr);
  EXPECT_FALSE(table.remove(live));
  EXPECT_EQ(table.next_handle(), 1000002u);
}

TEST(HandleTableThreaded, ConcurrentAddsGetDistinctHandles) {
  Table table;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<uint64_t>> issued(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread removes every even-indexed handle right after adding the odd one that follows
    // it, so only odd-indexed objects should survive; the adds and removes of all threads
    // interleave under the one lock.
    threads.emplace_back([&table, &issued, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t h = table.add(std::make_shared<int>(t * kPerThread + i));
        issued[t].push_back(h);
        if (i % 2 == 1) (void)table.remove(issued[t][i - 1]);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  std::set<uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const uint64_t h = issued[t][i];
      all.insert(h);
      const auto object = table.acquire(h);
      if (i % 2 == 1) {
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(*object, t * kPerThread + i);
      } else {
        EXPECT_EQ(object, nullptr);
      }
    }
  }
  // 2000 adds with no failure must give 2000 distinct numbers, and the minimum and maximum show
  // they fill 1000000 to 1001999 with no gap.
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(*all.begin(), 1000000u);
  EXPECT_EQ(*all.rbegin(), 1000000u + kThreads * kPerThread - 1);
}

}  // namespace
}  // namespace nucore
