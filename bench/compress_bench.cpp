/*
 * Measures fact compression two ways: through the C export, which looks up a compressor handle on
 * each call, and through compress_fact_into directly on a compressor read from the same registry
 * blob. Both use one typical record and one registry, so the difference between them is the
 * export's own overhead.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "brenvolquist_nucore.h"
#include "compress/registry_blob.hpp"
#include "compress_records.hpp"
#include "line/compact_line.hpp"

namespace {

using namespace nucore::test_records;

// A typical fact: device header, four sensors with states and units, geohash.
std::string typical_record() {
  FactFields f;
  f.device_id = "node1";
  f.device_state = "ON";
  f.timestamp = 1700000000.25;
  f.sensors = {{"Temp", "OK", 21.47, "Celsius"},
               {"RelH", "OK", 47.5, "%"},
               {"L1", "Warn", 1523.25, "1000W"},
               {"L2", "ok", 0.75, "m/s2"}};
  f.geohash = "u4pruydqqvj";
  return fact_record(f);
}

const RegistryFields kRegistry{
    4, 1, {{"celsius", "C"}, {"%", "P"}, {"kw", "n"}, {"m", "m"}}, {{"ok", "OK"}, {"on", "1"}}};

// The export: handle lookup, parse, line, delivery.
void BM_CompressFact(benchmark::State &state) {
  const std::string blob = registry_blob(kRegistry);
  // The handle is created once outside the timed loop and freed after it, so only the per-fact
  // call is timed.
  const uint64_t handle = bq_compressor_create_v1(bytes_of(blob), blob.size());
  const std::string record = typical_record();
  char out[256];
  for (auto _ : state) {
    const int32_t n = bq_compress_fact_v1(handle, bytes_of(record), record.size(), out, sizeof out);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  // kIsRate divides the iteration count by the elapsed time, giving facts per second.
  state.counters["facts_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  (void)bq_compressor_free_v1(handle);
}
BENCHMARK(BM_CompressFact);

// The writer alone, appending into one reused buffer with one memo, as a
// batch does.
void BM_CompressFactInto(benchmark::State &state) {
  const std::string blob = registry_blob(kRegistry);
  const nucore::Compressor compressor = *nucore::read_registry_blob(nucore::as_bytes(blob));
  const std::string record = typical_record();
  std::string line;
  nucore::LineMemo memo;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so after the first iteration the appends reuse its
    // storage. The memo likewise carries over from one fact to the next.
    line.clear();
    benchmark::DoNotOptimize(
        compress_fact_into(compressor, nucore::as_bytes(record), line, memo).ok());
    benchmark::ClobberMemory();
  }
  state.counters["facts_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CompressFactInto);

}  // namespace
