// Memory held per device: a fusion context with 100,000 devices, each with
// one template of four sensors (eight values), as the sending side keeps
// them. The figure is the growth of the process (resident pages, and the
// heap bytes in use) divided by the devices, less the bytes of the
// signatures and values themselves: what the template store costs beyond
// the data it stores.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fusion/encoder.hpp"
#include "store/device_templates.hpp"

namespace {

constexpr uint32_t kDevices = 100000;

size_t resident_bytes() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

size_t heap_in_use() {
  return mallinfo2().uordblks;
}

void BM_TemplateStoreBytesPerDevice(benchmark::State &state) {
  double rss_per_device = 0;
  double heap_per_device = 0;
  double data_per_device = 0;
  for (auto _ : state) {
    // Everything the loop needs besides the store is made first, so the
    // growth measured is the store's.
    std::vector<std::string> sigs(kDevices);
    std::vector<std::vector<std::string_view>> vals(kDevices);
    static const std::string kValueTexts[] = {"o.C", "Rks",  "o.P", "1Lgm",
                                              "o.n", "7N5C", "o.n", "kyYo"};
    size_t data_bytes = 0;
    for (uint32_t d = 0; d < kDevices; ++d) {
      sigs[d] = "dev" + std::to_string(d) +
                ".1.{TS}|Temp>\x01:\x01|RelH>\x01:\x01|L1>\x01:\x01|L2>\x01:\x01|";
      vals[d].assign(std::begin(kValueTexts), std::end(kValueTexts));
      data_bytes += sigs[d].size();
      for (const auto &v : vals[d]) data_bytes += v.size();
    }
    auto ctx = std::make_shared<nucore::FusionContext>();
    malloc_trim(0);
    const size_t rss_before = resident_bytes();
    const size_t heap_before = heap_in_use();
    for (uint32_t d = 0; d < kDevices; ++d)
      benchmark::DoNotOptimize(nucore::encode_update(*ctx, d, false, sigs[d], vals[d]));
    const size_t rss_after = resident_bytes();
    const size_t heap_after = heap_in_use();
    rss_per_device =
        (static_cast<double>(rss_after - rss_before) - static_cast<double>(data_bytes)) / kDevices;
    heap_per_device =
        (static_cast<double>(heap_after - heap_before) - static_cast<double>(data_bytes)) /
        kDevices;
    data_per_device = static_cast<double>(data_bytes) / kDevices;
    state.PauseTiming();
    ctx.reset();
    state.ResumeTiming();
  }
  state.counters["rss_bytes_per_device"] = rss_per_device;
  state.counters["heap_bytes_per_device"] = heap_per_device;
  state.counters["data_bytes_per_device"] = data_per_device;
}
BENCHMARK(BM_TemplateStoreBytesPerDevice)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
