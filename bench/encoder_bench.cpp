// The fusion encoder alone: one device's line against its templates, as the
// sending side runs it for every fact (mostly DIFF, some HEART).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "fusion/encoder.hpp"
#include "store/device_templates.hpp"

namespace {

const std::string kSig = "1.1.{TS}|Temp>\x01:\x01|RelH>\x01:\x01|L1>\x01:\x01|L2>\x01:\x01|";

// Value lists of a slowly drifting device: each differs from the one before
// in one or two slots, one in eight in none.
std::vector<std::vector<std::string>> drifting_values() {
  std::vector<std::vector<std::string>> lists;
  for (int i = 0; i < 64; ++i)
    lists.push_back({"o.C", "Rk" + std::to_string(i / 8), "o.P", "1Lg" + std::to_string(i / 2),
                     "o.n", "7N5C", "o.n", "ky" + std::to_string(i % 8 == 0 ? 0 : i)});
  return lists;
}

void BM_EncodeUpdate(benchmark::State &state) {
  nucore::FusionContext ctx;
  const auto lists = drifting_values();
  std::vector<std::vector<std::string_view>> views;
  for (const auto &l : lists) views.emplace_back(l.begin(), l.end());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nucore::encode_update(ctx, 1, false, kSig, views[i++ % views.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeUpdate);

// The same through the cache a batch keeps under its one hold of the lock.
void BM_EncodeUpdateCached(benchmark::State &state) {
  nucore::FusionContext ctx;
  nucore::EncodeCache cache;
  const auto lists = drifting_values();
  std::vector<std::vector<std::string_view>> views;
  for (const auto &l : lists) views.emplace_back(l.begin(), l.end());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        nucore::encode_update(ctx, 1, false, kSig, views[i++ % views.size()], &cache));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeUpdateCached);

}  // namespace
