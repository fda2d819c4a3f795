// Compressors shared between threads: a free never disturbs a compression in
// progress, and compressions that start after it fail.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brenvolquist_nucore.h"
#include "compress/compressor_table.hpp"
#include "compress_records.hpp"
#include "line/compact_line.hpp"

namespace nucore {
namespace {

using namespace test_records;

// Scale exponent 2 and millisecond flag off; only "celsius" and "ok" have codes.
const RegistryFields kRegistry{2, 0, {{"celsius", "C"}}, {{"ok", "1"}}};

// One sensor uses registered names, with "OK" folding onto "ok"; the other has the unregistered
// unit "1000W", which takes a multiplier and prefix.
FactFields fact() {
  FactFields f;
  f.sensors = {{"t", "OK", 21.5, "celsius"}, {"v", "ok", 0.5, "1000W"}};
  f.geohash = "u4pruydqqvj";
  return f;
}

// Every successful compression of fact() under kRegistry must give exactly this line.
constexpr std::string_view kLine = "dev.ON.AAAAAAAA|t>1.C:yG|v>1.1,kW:O|&u4pruydqqvj|";

uint64_t create() {
  const std::string blob = registry_blob(kRegistry);
  return bq_compressor_create_v1(bytes_of(blob), blob.size());
}

TEST(CompressThreaded, FreeDuringCompressionKeepsTheOldCompressor) {
  const uint64_t h = create();
  ASSERT_NE(h, 0u);
  const std::string record = fact_record(fact());
  std::mutex m;
  std::condition_variable cv;
  bool acquired = false, freed = false;
  std::string line;
  // The worker takes its reference before the free and compresses only after it, so the free falls
  // between the two.
  std::thread worker([&] {
    // A compression that has taken its reference, then waits for the free.
    const auto compressor = acquire_compressor(h);
    {
      std::unique_lock lock(m);
      acquired = true;
      cv.notify_all();
      cv.wait(lock, [&] { return freed; });
    }
    // The reference taken earlier must still give the whole line, though the handle is gone by
    // then.
    if (compressor) line = compress_fact(*compressor, as_bytes(record)).value_or("");
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return acquired; });
    // The free succeeds even while the worker holds a reference.
    EXPECT_EQ(bq_compressor_free_v1(h), 1);
    freed = true;
    cv.notify_all();
  }
  worker.join();
  EXPECT_EQ(line, kLine);
  // Once freed, the handle gives 0 from the export.
  EXPECT_EQ(bq_compress_fact_v1(h, bytes_of(record), record.size(), nullptr, 0), 0);
}

TEST(CompressThreaded, CallsRacingAFreeSucceedWholeOrFail) {
  const uint64_t h = create();
  ASSERT_NE(h, 0u);
  const std::string record = fact_record(fact());
  constexpr int kThreads = 3;
  std::atomic<int> started{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  // Each thread makes 2000 calls, and calls made before the free may succeed.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      char buf[128];
      bool seen_failure = false;
      for (int i = 0; i < 2000; ++i) {
        const int32_t n = bq_compress_fact_v1(h, bytes_of(record), record.size(), buf, sizeof buf);
        // started counts threads that have finished a first call.
        if (i == 0) started.fetch_add(1);
        if (n == 0) {
          seen_failure = true;
        } else if (seen_failure || std::string_view(buf, static_cast<size_t>(n)) != kLine) {
          bad = true;  // a success after a failure, or a damaged line
        }
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  // The free happens only after every thread has made at least one call, so it races calls already
  // in progress.
  EXPECT_EQ(bq_compressor_free_v1(h), 1);
  for (auto &thread : threads) thread.join();
  EXPECT_FALSE(bad.load());
  const int32_t after = bq_compress_fact_v1(h, bytes_of(record), record.size(), nullptr, 0);
  EXPECT_EQ(after, 0);
}

TEST(CompressThreaded, ConcurrentCreatesGetDistinctHandles) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::vector<std::vector<uint64_t>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&handles, t] {
      const std::string bad = registry_blob({19, 0, {}, {}});
      for (int i = 0; i < kPerThread; ++i) {
        // Each good create is followed by one refused create, so refusals interleave with
        // successes across the four threads.
        handles[t].push_back(create());
        EXPECT_EQ(bq_compressor_create_v1(bytes_of(bad), bad.size()), 0u);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  std::set<uint64_t> all;
  for (const auto &list : handles) all.insert(list.begin(), list.end());
  // 4 × 100 = 400 handles, all distinct.
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(all.count(0), 0u);
  // Rejected blobs drew no numbers: the handles are one unbroken run.
  EXPECT_EQ(*all.rbegin() - *all.begin() + 1, all.size());
  for (uint64_t h : all) EXPECT_EQ(bq_compressor_free_v1(h), 1);
}

}  // namespace
}  // namespace nucore
