// Batch pipeline throughput (1000-item batches of typical facts, mostly DIFF
// and HEART) without and with a registry root, and the fusion state calls.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brenvolquist_nucore.h"
#include "common/byte_reader.hpp"
#include "compress_records.hpp"
#include "temp_dir.hpp"

namespace {

using namespace nucore::test_records;

// Items per batch request, written as the item count at 51, and also the stride between requests:
// run_batches starts request b at fact b * 1000, so the 16 requests cover facts 0 to 15999 with no
// overlap.
constexpr uint32_t kItems = 1000;
// Facts cycle over four devices. Fact i belongs to node name i % 4 and to address 1 + i % 4, so
// node0 gets address 1.
constexpr uint32_t kDevices = 4;

// Builds the compressor from a registry blob made by the test_records helpers. run_batches frees
// the handle when the benchmark ends.
uint64_t climate_compressor() {
  const std::string blob =
      registry_blob({4, 0, {{"Cel", "C"}, {"%RH", "P"}, {"nm", "n"}}, {{"OK", "o"}, {"ON", "1"}}});
  return bq_compressor_create_v1(bytes_of(blob), blob.size());
}

// Readings that drift slowly, as room climate does: most items change one or
// two values, some none.
std::string fact_at(uint32_t i) {
  FactFields f;
  // The device name uses i % 4 and the address written at 56 is 1 + i % 4, so the name and the
  // address stay paired for every fact.
  f.device_id = "node" + std::to_string(i % kDevices);
  f.device_state = "ON";
  f.timestamp = 1458031648545.0 + i * 1000.0;
  // step counts the facts the same device had before this one. Dividing it by 8, 3 and 5 changes a
  // value only every 8th, 3rd or 5th fact of that device: steps 0 to 7 read Temp 20.48 and step 8
  // reads 20.49. L1 never changes, so most facts differ in only one or two values.
  const uint32_t step = i / kDevices;
  f.sensors = {{"Temp", "OK", 20.48 + (step / 8) * 0.01, "Cel"},
               {"RelH", "OK", 42.332 + (step / 3) * 0.001, "%RH"},
               {"L1", "OK", 185.71, "nm"},
               {"L2", "OK", 492.2 + (step / 5) * 0.1, "nm"}};
  return fact_record(f);
}

// Request layout: the compressor handle as its high then low 32 bits, the context id the same way,
// the item count, the root's length and bytes (length 0 and no bytes for an empty root), then for
// each item its address, one zero byte, and the record's length and bytes.
std::string batch_request(uint64_t compressor, uint64_t ctx_id, std::string_view root,
                          uint32_t first) {
  std::string out;
  nucore::put_u32(out, static_cast<uint32_t>(compressor >> 32));
  nucore::put_u32(out, static_cast<uint32_t>(compressor));
  nucore::put_u32(out, static_cast<uint32_t>(ctx_id >> 32));
  nucore::put_u32(out, static_cast<uint32_t>(ctx_id));
  nucore::put_u32(out, kItems);
  nucore::put_u32(out, static_cast<uint32_t>(root.size()));
  out.append(root);
  for (uint32_t i = first; i < first + kItems; ++i) {
    const std::string fact = fact_at(i);
    nucore::put_u32(out, 1 + i % kDevices);
    out.push_back('\0');
    nucore::put_u32(out, static_cast<uint32_t>(fact.size()));
    out.append(fact);
  }
  return out;
}

// All 16 requests are built before the timed loop. The loop cycles through them with the same
// ctx_id, so from the 17th iteration on the same facts come again in the same context.
void run_batches(benchmark::State &state, std::string_view root, uint64_t ctx_id) {
  const uint64_t compressor = climate_compressor();
  std::vector<std::string> requests;
  for (uint32_t b = 0; b < 16; ++b)
    requests.push_back(batch_request(compressor, ctx_id, root, b * kItems));
  // 1 MiB of output per call. The call's result is only kept from being optimised away and is
  // never checked.
  std::vector<uint8_t> out(1 << 20);
  size_t next = 0;
  for (auto _ : state) {
    const auto &req = requests[next++ % requests.size()];
    benchmark::DoNotOptimize(
        bq_pipeline_batch_v1(bytes_of(req), req.size(), out.data(), out.size()));
  }
  // Counts 1000 items per iteration, so the reported rate is facts per second, not batches per
  // second.
  state.SetItemsProcessed(state.iterations() * kItems);
  (void)bq_compressor_free_v1(compressor);
}

void BM_BatchInMemory(benchmark::State &state) {
  // The empty root gives the in-memory run. Its context id differs from the one the registry run
  // uses.
  run_batches(state, "", 7001);
}
BENCHMARK(BM_BatchInMemory)->Unit(benchmark::kMillisecond);

void BM_BatchWithRegistry(benchmark::State &state) {
  // A fresh directory each time the framework calls this function, removed afterwards, so registry
  // files never carry over from one run to the next.
  const std::string root = nucore::testing_support::make_temp_dir("nucore_bench_");
  run_batches(state, root, 7002);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_BatchWithRegistry)->Unit(benchmark::kMillisecond);

// Record layout: the address, one zero byte, the signature's length and bytes, the value count,
// then each value with its length before it.
std::string apply_record(uint32_t aid, std::string_view sig, const std::vector<std::string> &vals) {
  std::string out;
  nucore::put_u32(out, aid);
  out.push_back('\0');
  nucore::put_u32(out, static_cast<uint32_t>(sig.size()));
  out.append(sig);
  nucore::put_u32(out, static_cast<uint32_t>(vals.size()));
  for (const auto &v : vals) {
    nucore::put_u32(out, static_cast<uint32_t>(v.size()));
    out.append(v);
  }
  return out;
}

// The template signature both fusion-state benchmarks use. It has four sensor slots with two
// placeholders each, matching the eight values in every record and seed below.
const std::string kSig = "node1.1.{TS}|Temp>\x01:\x01|RelH>\x01:\x01|L1>\x01:\x01|L2>\x01:\x01|";

void BM_StateApply(benchmark::State &state) {
  const uint64_t h = bq_fusion_state_create_v1();
  std::vector<std::string> records;
  // 64 records. The second value cycles through 8 variants and the last through 4, so neighbouring
  // records differ.
  for (int i = 0; i < 64; ++i)
    records.push_back(apply_record(1, kSig,
                                   {"o.C", "3p" + std::to_string(i % 8), "o.P", "aBc", "o.n",
                                    "1mxjW", "o.n", "5aQ" + std::to_string(i % 4)}));
  uint8_t out[256];
  size_t next = 0;
  for (auto _ : state) {
    const auto &r = records[next++ % records.size()];
    benchmark::DoNotOptimize(bq_fusion_state_apply_v1(h, bytes_of(r), r.size(), out, sizeof out));
  }
  state.SetItemsProcessed(state.iterations());
  (void)bq_fusion_state_free_v1(h);
}
BENCHMARK(BM_StateApply);

void BM_StateReceiveApply(benchmark::State &state) {
  const uint64_t h = bq_fusion_state_create_v1();
  std::string seed;
  // Seed layout: address 1, then 1, then 24 (the same value the DIFF record carries after its
  // command byte), then the signature with its length, the value count 8, and each value with its
  // length.
  nucore::put_u32(seed, 1);
  nucore::put_u32(seed, 1);
  nucore::put_u32(seed, 24);
  nucore::put_u32(seed, static_cast<uint32_t>(kSig.size()));
  seed.append(kSig);
  nucore::put_u32(seed, 8);
  for (const char *v : {"o.C", "3p0", "o.P", "aBc", "o.n", "1mxjW", "o.n", "5aQ0"}) {
    nucore::put_u32(seed, static_cast<uint32_t>(std::strlen(v)));
    seed.append(v);
  }
  (void)bq_fusion_state_seed_v1(h, bytes_of(seed), seed.size());
  std::string rec;
  nucore::put_u32(rec, 1);
  rec.push_back(static_cast<char>(BQ_CMD_DIFF));
  // 24 matches the seed's third field. The 8 that follows is the length of the 8-character
  // timestamp text after it.
  nucore::put_u32(rec, 24);
  nucore::put_u32(rec, 8);
  rec.append("AVPAx5ph");
  // The literal is split in two so the hex escape \x03 does not absorb the following "3". The
  // length 5 is given explicitly: two escaped bytes plus "3p1".
  const std::string body(
      "\x02\x03"
      "3p1",
      5);
  nucore::put_u32(rec, static_cast<uint32_t>(body.size()));
  rec.append(body);
  uint8_t out[256];
  // The state is seeded once. Every iteration then applies this same record to it.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        bq_fusion_state_receive_apply_v1(h, bytes_of(rec), rec.size(), out, sizeof out));
  state.SetItemsProcessed(state.iterations());
  (void)bq_fusion_state_free_v1(h);
}
BENCHMARK(BM_StateReceiveApply);

}  // namespace
