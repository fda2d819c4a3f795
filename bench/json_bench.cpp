// Reading the JSON requests and writing the JSON fact answer.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "fact_object.hpp"
#include "line/fact_json.hpp"
#include "request/decompress_request.hpp"
#include "request/run_request.hpp"
#include "request_fields.hpp"

namespace {

// The compact line shared by the read and write benchmarks, with the same four sensors as the
// signature planned in BM_WriteFactPlanned.
const std::string kLine = "1.1.AVN5dWLZ|Temp>o.C:Rks|RelH>o.P:1Lgm|L1>o.n:7N5C|L2>o.n:kyYo|";
// Packet metadata passed raw as the "__packet_meta__" member, so each write variant carries the
// same metadata text.
const std::string kMeta =
    R"({"base_cmd":170,"cmd":170,"crc16_ok":true,"secure":false,"source_aid":1,"tid":24,"timestamp_raw":1458031648545})";

void BM_ReadRunRequest(benchmark::State &state) {
  // The raw-string pieces close the JSON string and object around kLine, which follows a "1;"
  // prefix inside raw_input.
  const std::string req = R"({"ctx_id":7001,"raw_input":"1;)" + kLine + R"("})";
  for (auto _ : state) benchmark::DoNotOptimize(nucore::testing_support::read_run_fields(req));
  // One item per iteration, so the items rate reported is requests read per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRunRequest);

void BM_ReadDecompressRequest(benchmark::State &state) {
  const std::string req = R"({"ctx_id":7002,"packet_b64":"qgEAAAABGAFTSqRB8hIEM2FRMQRPSy5GVkRK"})";
  for (auto _ : state)
    benchmark::DoNotOptimize(nucore::testing_support::read_decompress_fields(req));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadDecompressRequest);

// The fact answer three ways: gathered members sorted at the end, written
// in one pass from the line, and written from a template's plan and values.
void BM_WriteFactSorted(benchmark::State &state) {
  for (auto _ : state) {
    // The fact object is rebuilt every iteration, so building it and sorting its members at write
    // time are both inside the timed loop.
    nucore::testing_support::JsonObject fact = nucore::testing_support::line_to_fact_json(kLine);
    fact.add_raw("__packet_meta__", kMeta);
    benchmark::DoNotOptimize(fact.write());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFactSorted);

void BM_WriteFactOnePass(benchmark::State &state) {
  // The buffer lives outside the loop and is only cleared, so after the first pass its capacity is
  // reused and allocation drops out of the timing.
  std::string out;
  for (auto _ : state) {
    out.clear();
    nucore::append_fact_json(kLine, kMeta, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFactOnePass);

void BM_WriteFactPlanned(benchmark::State &state) {
  nucore::FactPlan plan;
  // The plan is made once, before timing; the signature holds eight \x01 marks, one for each entry
  // of values below.
  nucore::plan_fact("1.1.{TS}|Temp>\x01:\x01|RelH>\x01:\x01|L1>\x01:\x01|L2>\x01:\x01|", plan);
  const std::vector<std::string_view> values = {"o.C", "Rks",  "o.P", "1Lgm",
                                                "o.n", "7N5C", "o.n", "kyYo"};
  std::string out;
  for (auto _ : state) {
    out.clear();
    // Only the append is timed here, with the timestamp given as a number rather than as text.
    benchmark::DoNotOptimize(nucore::append_planned_fact(plan, values, 1458031648545, kMeta, out));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFactPlanned);

}  // namespace
