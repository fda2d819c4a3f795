/*
 * Drives bq_pipeline_batch_v1 through its C entry point with hand-built requests and checks the
 * framed answer. batch_request lays out the request: the compressor and context handles as
 * high-then-low 32-bit halves, the declared item count, the registry root, and then for each item
 * its source aid, a force-full byte and its fact record. run_batch splits the answer into the
 * echoed count and the length-prefixed entries. Each test starts from cleared contexts and a fresh
 * compressor, so command choices depend only on that test's items.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brenvolquist_nucore.h"
#include "common/byte_reader.hpp"
#include "compress_records.hpp"
#include "frame/packet.hpp"
#include "fusion/context_table.hpp"
#include "json/json_writer.hpp"
#include "temp_dir.hpp"

namespace nucore {
namespace {

using namespace test_records;
using testing_support::TempDir;

struct Item {
  uint32_t src_aid;
  bool force_full;
  std::string fact;  // FactRecord bytes
};

// With an empty root and no items the request is exactly six u32 fields, 24 bytes, which the first
// test relies on.
std::string batch_request(uint64_t compressor, uint64_t ctx_id, uint32_t count,
                          std::string_view root, const std::vector<Item> &items) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(compressor >> 32));
  put_u32(out, static_cast<uint32_t>(compressor));
  put_u32(out, static_cast<uint32_t>(ctx_id >> 32));
  put_u32(out, static_cast<uint32_t>(ctx_id));
  put_u32(out, count);
  put_u32(out, static_cast<uint32_t>(root.size()));
  out.append(root);
  for (const auto &item : items) {
    put_u32(out, item.src_aid);
    out.push_back(item.force_full ? '\x01' : '\x00');
    put_u32(out, static_cast<uint32_t>(item.fact.size()));
    out.append(item.fact);
  }
  return out;
}

struct BatchResult {
  int32_t count = 0;
  uint32_t declared = 0;
  std::vector<std::string> entries;  // empty string = empty entry
};

// A zero or negative return leaves entries empty, so size-query and rejected calls show only
// through count.
BatchResult run_batch(const std::string &request, size_t capacity = 1 << 16) {
  BatchResult r;
  std::string out(capacity, '\0');
  r.count = bq_pipeline_batch_v1(bytes_of(request), request.size(),
                                 reinterpret_cast<uint8_t *>(out.data()), capacity);
  if (r.count <= 0) return r;
  ByteReader reader(as_bytes(std::string_view(out.data(), static_cast<size_t>(r.count))));
  // The first u32 echoes the declared item count, not the number of entries that follow.
  r.declared = *reader.u32();
  while (!reader.at_end()) r.entries.emplace_back(*reader.len_bytes());
  return r;
}

// Handle 0 means the blob was rejected, which SetUp asserts against.
uint64_t make_compressor() {
  const std::string blob = registry_blob({4, 0, {{"Cel", "C"}, {"%RH", "P"}}, {{"OK", "o"}}});
  return bq_compressor_create_v1(bytes_of(blob), blob.size());
}

FactFields climate_fact(double ts, double temp, double humidity) {
  FactFields f;
  f.device_id = "node1";
  f.device_state = "ON";
  f.timestamp = ts;
  f.sensors = {{"Temp", "OK", temp, "Cel"}, {"RelH", "OK", humidity, "%RH"}};
  return f;
}

class BatchTest : public ::testing::Test {
 protected:
  // Clearing contexts first keeps templates registered by an earlier test from turning this test's
  // first FULL into a HEART or DIFF.
  void SetUp() override {
    clear_contexts_for_testing();
    compressor_ = make_compressor();
    ASSERT_NE(compressor_, 0u);
  }
  void TearDown() override {
    (void)bq_compressor_free_v1(compressor_);
    clear_contexts_for_testing();
  }
  uint64_t compressor_ = 0;
};

TEST_F(BatchTest, EmptyBatchAndUnusableRequests) {
  const std::string empty = batch_request(compressor_, 1, 0, "", {});
  ASSERT_EQ(empty.size(), 24u);
  uint8_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // With no items the answer is only the 4-byte count, and the fifth output byte keeps its 9,
  // showing nothing is written past the returned length.
  EXPECT_EQ(bq_pipeline_batch_v1(bytes_of(empty), empty.size(), out, sizeof out), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 5), std::string("\0\0\0\0\x09", 5));

  // One byte short of the 24-byte header, a null request, a root running past the end and an
  // unknown compressor handle each reject the whole call with 0.
  EXPECT_EQ(bq_pipeline_batch_v1(bytes_of(empty), 23, out, sizeof out), 0);
  EXPECT_EQ(bq_pipeline_batch_v1(nullptr, 24, out, sizeof out), 0);
  std::string past_end = batch_request(compressor_, 1, 0, "", {});
  past_end[23] = 1;  // root length 1, but no root byte follows
  EXPECT_EQ(bq_pipeline_batch_v1(bytes_of(past_end), past_end.size(), out, sizeof out), 0);
  const std::string fact = fact_record(climate_fact(1.7e12, 21.5, 40));
  const std::string unknown = batch_request(compressor_ + 1000, 1, 1, "", {{1, false, fact}});
  EXPECT_EQ(bq_pipeline_batch_v1(bytes_of(unknown), unknown.size(), out, sizeof out), 0);
}

TEST_F(BatchTest, FullThenHeartThenDiffThenForcedFull) {
  const std::string a = fact_record(climate_fact(1.7e12, 21.5, 40));
  const std::string b = fact_record(climate_fact(1.7e12 + 4000, 21.5, 40));
  const std::string c = fact_record(climate_fact(1.7e12 + 8000, 21.75, 40));
  // All four items go to device 42 in one context: b repeats a's values 4000 ms later, c changes
  // Temp from 21.5 to 21.75, and the fourth item resends c with force_full set.
  const auto r = run_batch(batch_request(
      compressor_, 7, 4, "", {{42, false, a}, {42, false, b}, {42, false, c}, {42, true, c}}));
  ASSERT_GT(r.count, 0);
  EXPECT_EQ(r.declared, 4u);
  ASSERT_EQ(r.entries.size(), 4u);
  const uint8_t expected_cmds[] = {BQ_CMD_FULL, BQ_CMD_HEART, BQ_CMD_DIFF, BQ_CMD_FULL};
  for (size_t i = 0; i < 4; ++i) {
    const auto read = read_packet(as_bytes(r.entries[i]));
    ASSERT_TRUE((read).ok()) << i;
    const auto &p = (*read);
    EXPECT_EQ(p.header.cmd, expected_cmds[i]) << i;
    EXPECT_EQ(p.header.source_aid, 42u);
    EXPECT_TRUE(p.header.crc16_ok);
    if (p.header.cmd == BQ_CMD_FULL) {
      EXPECT_EQ(p.body.substr(0, 3), "42;");
    }
  }
  EXPECT_EQ(r.entries[1].size(), 16u);  // a HEART is the bare frame
}

TEST_F(BatchTest, TruncatedItemsAndDeclaredCountBeyondThem) {
  const std::string fact = fact_record(climate_fact(1.7e12, 21.5, 40));
  const std::vector<Item> two = {{1, false, fact}, {2, false, fact}};
  // Two real items under a declared count of 3, 5 or 2^32-1 always give three entries: one empty
  // entry marks where the items ran out, and the batch stops there.
  for (const uint32_t declared : {3u, 5u, 0xFFFFFFFFu}) {
    clear_contexts_for_testing();
    const auto r = run_batch(batch_request(compressor_, 1, declared, "", two));
    ASSERT_GT(r.count, 0) << declared;
    EXPECT_EQ(r.declared, declared);
    ASSERT_EQ(r.entries.size(), 3u) << declared;
    EXPECT_FALSE(r.entries[0].empty());
    EXPECT_FALSE(r.entries[1].empty());
    EXPECT_TRUE(r.entries[2].empty());
  }
  // An item cut inside its fact ends the batch after one empty entry.
  std::string cut = batch_request(compressor_, 1, 2, "", two);
  // Dropping 3 bytes cuts the second fact short.
  cut.resize(cut.size() - 3);
  const auto r = run_batch(cut);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_TRUE(r.entries[1].empty());
  // Bytes after the last declared item are ignored.
  std::string extra = batch_request(compressor_, 1, 1, "", two);
  // The request carries two items but declares one.
  EXPECT_EQ(run_batch(extra).entries.size(), 1u);
}

TEST_F(BatchTest, MalformedFactGivesEmptyEntryAndBatchGoesOn) {
  const std::string good = fact_record(climate_fact(1.7e12, 21.5, 40));
  std::string bad = good;
  bad.push_back('x');  // a byte after msg
  const auto r = run_batch(
      batch_request(compressor_, 1, 3, "", {{1, false, good}, {2, false, bad}, {3, false, good}}));
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_FALSE(r.entries[0].empty());
  EXPECT_TRUE(r.entries[1].empty());
  EXPECT_FALSE(r.entries[2].empty());
}

TEST_F(BatchTest, SizeQueryStillRegistersTemplates) {
  const std::string fact = fact_record(climate_fact(1.7e12, 21.5, 40));
  const std::string req = batch_request(compressor_, 3, 1, "", {{5, false, fact}});
  const int32_t need = bq_pipeline_batch_v1(bytes_of(req), req.size(), nullptr, 0);
  ASSERT_LT(need, 0);
  const auto again = run_batch(req);
  // The earlier size query with no buffer still registered device 5's template, so the same fact
  // now yields a declared-count u32, an entry-length u32 and a 16-byte bare frame.
  ASSERT_EQ(again.count, 4 + 4 + 16);  // now a HEART
}

TEST_F(BatchTest, RootThatIsNotUtf8MeansMemoryOnly) {
  TempDir dir;
  const std::string root = dir.path() + "/\xff";
  const std::string fact = fact_record(climate_fact(1.7e12, 21.5, 40));
  const auto r = run_batch(batch_request(compressor_, 1, 1, root, {{7, false, fact}}));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_FALSE(r.entries[0].empty());
  // The batch still answers, but no file or directory is created under the temporary directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A batch gives the same packets, context state and registry files as the
// same items sent one by one through the fusion run request.
TEST_F(BatchTest, EquivalentToFusionRunsOneByOne) {
  TempDir batch_dir, run_dir;
  std::vector<Item> items;
  // Over 60 items, aids cycle through 10 to 13, Temp steps by 0.25 over seven values, humidity
  // over three values, an extra L1 sensor appears at i = 5, 16, 27, 38 and 49, and a full is
  // forced at i = 0, 13, 26, 39 and 52.
  for (int i = 0; i < 60; ++i) {
    FactFields f = climate_fact(1.7e12 + i * 4000, 20 + (i % 7) * 0.25, 40 + (i % 3));
    if (i % 11 == 5) f.sensors.push_back({"L1", "OK", 100.0 + i, "nm"});
    items.push_back({static_cast<uint32_t>(10 + i % 4), i % 13 == 0, fact_record(f)});
  }
  // The batch uses context 50 and the one-by-one runs use context 51, so neither path sees the
  // other's templates.
  const auto batch = run_batch(
      batch_request(compressor_, 50, static_cast<uint32_t>(items.size()), batch_dir.path(), items));
  ASSERT_EQ(batch.entries.size(), items.size());

  for (size_t i = 0; i < items.size(); ++i) {
    char line[512];
    const int32_t n = bq_compress_fact_v1(compressor_, bytes_of(items[i].fact),
                                          items[i].fact.size(), line, sizeof line);
    ASSERT_GT(n, 0);
    // Each fact is compressed to a line, and its source aid is put before it as the "aid;" prefix
    // that the fusion run reads as the address.
    std::string raw = std::to_string(items[i].src_aid) + ";" + std::string(line, n);
    std::string req = "{\"ctx_id\":51,\"raw_input\":";
    append_json_string(req, raw);
    req += ",\"registry_root\":";
    append_json_string(req, run_dir.path());
    if (items[i].force_full) req += ",\"strategy\":\"full\"";
    req += "}";
    uint8_t packet[512];
    const int32_t m = bq_fusion_run_json_v1(req.data(), req.size(), packet, sizeof packet);
    ASSERT_GT(m, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(packet), m), batch.entries[i]) << i;
  }
  for (uint32_t aid = 10; aid < 14; ++aid) {
    // For aids 10 to 13, zero-padded to ten digits, both directory levels are "00".
    const std::string rel = "/00/00/" + std::to_string(aid) + ".json";
    const std::string from_batch = read_file(batch_dir.path() + rel);
    EXPECT_FALSE(from_batch.empty());
    EXPECT_EQ(from_batch, read_file(run_dir.path() + rel)) << aid;
  }
}

}  // namespace
}  // namespace nucore
