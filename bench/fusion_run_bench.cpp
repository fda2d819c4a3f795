#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "brenvolquist_nucore.h"
#include "fusion/context_table.hpp"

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
    char name[] = "/tmp/nucore_bench_XXXXXX";
    path = mkdtemp(name);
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

// Lookups of existing contexts in a table holding N of them.
void BM_ContextFor(benchmark::State &state) {
  nucore::clear_contexts_for_testing();
  const auto n = static_cast<uint64_t>(state.range(0));
  for (uint64_t key = 1; key <= n; ++key) (void)nucore::context_for(key);
  uint64_t key = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nucore::context_for(1 + key));
    key = key + 1 == n ? 0 : key + 1;
  }
  nucore::clear_contexts_for_testing();
}
BENCHMARK(BM_ContextFor)->ArgName("contexts")->Arg(1)->Arg(2048);

// New keys at the limit: every call evicts the least recently used.
void BM_ContextForEvicting(benchmark::State &state) {
  nucore::clear_contexts_for_testing();
  uint64_t key = 1;
  for (; key <= nucore::kContextTableLimit; ++key) (void)nucore::context_for(key);
  for (auto _ : state) benchmark::DoNotOptimize(nucore::context_for(key++));
  nucore::clear_contexts_for_testing();
}
BENCHMARK(BM_ContextForEvicting);

}  // namespace
