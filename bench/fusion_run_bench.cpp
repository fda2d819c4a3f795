#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brenvolquist_nucore.h"
#include "fusion/context_table.hpp"
#include "request/thread_caches.hpp"
#include "temp_dir.hpp"

namespace {

const char kLineA[] =
    "1;node1.ON.AVPAx5ph|Temp>OK.C:39sM|RelH>OK.P:6ZcI|L1>OK.n:1mxjW|L2>OK.n:5aQu|&u4pruydqqvj";
const char kLineB[] =
    "1;node1.ON.AVPAx5pi|Temp>OK.C:39sN|RelH>OK.P:6ZcI|L1>OK.n:1mxjW|L2>OK.n:5aQu|&u4pruydqqvj";

std::string request(uint64_t ctx, const char *line, const std::string &root) {
  std::string out = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + line + "\"";
  if (!root.empty()) out += ",\"registry_root\":\"" + root + "\"";
  return out + "}";
}

struct RegistryDir {
  std::string path;
  explicit RegistryDir(bool wanted) {
    if (!wanted) return;
    path = nucore::testing_support::make_temp_dir("nucore_bench_");
  }
  ~RegistryDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// Arg 0: no registry files; 1: with a registry root.
void BM_FusionRunHeart(benchmark::State &state) {
  const RegistryDir dir(state.range(0) != 0);
  const std::string req = request(501, kLineA, dir.path);
  uint8_t out[256];
  (void)bq_fusion_run_json_v1(req.data(), req.size(), out, sizeof out);  // warm: FULL
  for (auto _ : state) {
    const int32_t n = bq_fusion_run_json_v1(req.data(), req.size(), out, sizeof out);
    if (n != 16) state.SkipWithError("not a HEART");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FusionRunHeart)->ArgName("registry")->Arg(0)->Arg(1)->UseRealTime();

// Two lines that differ in one value, alternately: every request is a DIFF
// (and, with a registry root, a file save).
void BM_FusionRunDiff(benchmark::State &state) {
  const RegistryDir dir(state.range(0) != 0);
  const std::string reqs[2] = {request(502, kLineA, dir.path), request(502, kLineB, dir.path)};
  uint8_t out[256];
  (void)bq_fusion_run_json_v1(reqs[1].data(), reqs[1].size(), out, sizeof out);
  size_t i = 0;
  for (auto _ : state) {
    const std::string &req = reqs[i++ & 1];
    const int32_t n = bq_fusion_run_json_v1(req.data(), req.size(), out, sizeof out);
    if (n <= 0 || out[0] != 170) state.SkipWithError("not a DIFF");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FusionRunDiff)->ArgName("registry")->Arg(0)->Arg(1)->UseRealTime();

// context_for with a table of N contexts, its lookups cycling over a warm
// working set of W keys (the W most recently created). The warm set keeps
// the comparison about the table's own work (hash lookup, the expiry check
// at the oldest end, the move to the newest end) rather than memory
// latency: cycling over all 2048 contexts would measure cache misses on
// 2048 entries. N=1, W=1 against N=2048, W=1 is the same access pattern in
// a small and a full table; N=16, W=16 against N=2048, W=16 adds the move
// of each looked-up entry to the newest end.
void BM_ContextFor(benchmark::State &state) {
  nucore::clear_contexts_for_testing();
  const auto n = static_cast<uint64_t>(state.range(0));
  const auto warm = static_cast<uint64_t>(state.range(1));
  for (uint64_t key = 1; key <= n; ++key)
    (void)nucore::context_for(key, nucore::thread_context_cache());
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nucore::context_for(n - warm + 1 + i, nucore::thread_context_cache()));
    i = i + 1 == warm ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
  nucore::clear_contexts_for_testing();
}
BENCHMARK(BM_ContextFor)
    ->ArgNames({"contexts", "warm"})
    ->Args({1, 1})
    ->Args({2048, 1})
    ->Args({16, 16})
    ->Args({2048, 16});

// Two threads looking up their own contexts: what the shared table lock
// costs when calls meet.
void BM_ContextForPerThreadKey(benchmark::State &state) {
  const uint64_t key = 9300 + static_cast<uint64_t>(state.thread_index());
  for (auto _ : state)
    benchmark::DoNotOptimize(nucore::context_for(key, nucore::thread_context_cache()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContextForPerThreadKey)->Threads(1)->Threads(2)->UseRealTime();

// New keys at the limit: every call evicts the least recently used.
void BM_ContextForEvicting(benchmark::State &state) {
  nucore::clear_contexts_for_testing();
  uint64_t key = 1;
  for (; key <= nucore::kContextTableLimit; ++key)
    (void)nucore::context_for(key, nucore::thread_context_cache());
  for (auto _ : state)
    benchmark::DoNotOptimize(nucore::context_for(key++, nucore::thread_context_cache()));
  nucore::clear_contexts_for_testing();
}
BENCHMARK(BM_ContextForEvicting);

// Sending on two contexts from two threads against one thread: each thread
// runs DIFF requests on its own ctx_id (calls on different contexts share
// only the table lock, held for a lookup). items_per_second counts both
// threads' requests over wall time.
void BM_FusionRunPerThreadContext(benchmark::State &state) {
  const uint64_t ctx = 9100 + static_cast<uint64_t>(state.thread_index());
  const std::string reqs[2] = {request(ctx, kLineA, ""), request(ctx, kLineB, "")};
  uint8_t out[256];
  (void)bq_fusion_run_json_v1(reqs[1].data(), reqs[1].size(), out, sizeof out);
  size_t i = 0;
  for (auto _ : state) {
    const std::string &req = reqs[i++ & 1];
    benchmark::DoNotOptimize(bq_fusion_run_json_v1(req.data(), req.size(), out, sizeof out));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FusionRunPerThreadContext)->Threads(1)->Threads(2)->UseRealTime();

double wall_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The best one-thread and two-thread wall and CPU times of a workload
// (work(key, cpu_seconds)) over the rounds.
struct Best {
  double one_wall = 1e9, one_cpu = 1e9, two_wall = 1e9, two_cpu = 1e9;

  template <typename Work>
  void round(const Work &work, uint64_t a, uint64_t b, uint64_t c) {
    double cpu = 0;
    double start = wall_now();
    work(a, cpu);
    one_wall = std::min(one_wall, wall_now() - start);
    one_cpu = std::min(one_cpu, cpu);
    double cpu_a = 0, cpu_b = 0;
    start = wall_now();
    std::thread other([&] { work(b, cpu_b); });
    work(c, cpu_a);
    other.join();
    two_wall = std::min(two_wall, wall_now() - start);
    two_cpu = std::min(two_cpu, std::max(cpu_a, cpu_b));
  }
};

// The same comparison in one figure: one thread sends kCalls requests, then
// two threads send kCalls each at once; the speedup is the two threads'
// requests per wall-clock second over the one thread's. Each side is timed
// kRounds times, alternating, and the best round counts: on a shared machine
// a round may lose its core to another process, which says nothing about the
// library. The busiest thread's CPU time is reported too, and so is the
// speedup of a workload that shares nothing at all (arithmetic on local
// variables), measured in the same rounds: what the machine itself gives
// two threads at that moment, the ceiling for the library's figure.
void BM_TwoThreadSpeedup(benchmark::State &state) {
  constexpr int kCalls = 100000;
  constexpr int kRounds = 7;
  const auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  const auto run = [&](uint64_t ctx, double &cpu_seconds) {
    const std::string reqs[2] = {request(ctx, kLineA, ""), request(ctx, kLineB, "")};
    uint8_t out[256];
    const double c0 = cpu_now();
    for (int i = 0; i < kCalls; ++i)
      benchmark::DoNotOptimize(
          bq_fusion_run_json_v1(reqs[i & 1].data(), reqs[i & 1].size(), out, sizeof out));
    cpu_seconds = cpu_now() - c0;
  };
  // Sorting a private array again and again: branches and cache traffic
  // like the library's, and nothing shared.
  const auto reference = [&](uint64_t seed, double &cpu_seconds) {
    std::vector<uint32_t> source(4096);
    uint64_t x = seed;
    for (uint32_t &v : source) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = static_cast<uint32_t>(x);
    }
    std::vector<uint32_t> work(source.size());
    const double c0 = cpu_now();
    for (int i = 0; i < kCalls / 500; ++i) {
      work = source;
      std::sort(work.begin(), work.end());
      benchmark::DoNotOptimize(work.data());
    }
    cpu_seconds = cpu_now() - c0;
  };
  Best library, machine;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      library.round(run, 9201, 9202, 9203);
      machine.round(reference, 1, 2, 3);
    }
  }
  state.counters["speedup_wall"] = 2.0 * library.one_wall / library.two_wall;
  state.counters["speedup_cpu"] = 2.0 * library.one_cpu / library.two_cpu;
  state.counters["machine_speedup_wall"] = 2.0 * machine.one_wall / machine.two_wall;
  // The library's share of what the machine gave.
  state.counters["of_machine"] =
      library.one_wall * machine.two_wall / (library.two_wall * machine.one_wall);
}
BENCHMARK(BM_TwoThreadSpeedup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
