// Faults found by the fuzz targets (fuzz/), each kept as a test of the
// behaviour that mends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "brenvolquist_nucore.h"
#include "fusion/context_table.hpp"
#include "line/decompose.hpp"
#include "store/registry_file.hpp"
#include "temp_dir.hpp"

namespace nucore {
namespace {

using testing_support::TempDir;

std::string json_escaped(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\x01') {
      out += "\\u0001";
    } else {
      out += c;
    }
  }
  return out;
}

// A file naming one template id twice (24, then 024) gives the id the later
// signature; the earlier signature must not keep naming that id, or a sender
// encodes its line under a template the receiver rebuilds as another line.
TEST(FuzzRegression, RegistryIdNamedTwiceLeavesNoStaleSignature) {
  const auto record =
      registry_parse(R"({"templates":{"30":{"sig":"s"},"24":{"sig":"s"},"024":{"sig":"t"}}})");
  ASSERT_TRUE(record.ok());
  const Template *t24 = record->find(24);
  const Template *t30 = record->find(30);
  ASSERT_TRUE(t24 != nullptr && t30 != nullptr);
  EXPECT_EQ(t24->sig, "t");
  EXPECT_EQ(t30->sig, "s");
  const auto all = record->all();
  ASSERT_EQ(std::count_if(all.begin(), all.end(), [](const Template &t) { return t.named; }), 2);
  EXPECT_EQ(record->tid_of("s"), 30u);  // still known, under the id that holds it
  EXPECT_EQ(record->tid_of("t"), 24u);
}

TEST(FuzzRegression, SenderNeverEncodesUnderAnIdRenamedByItsFile) {
  const std::string a = "dev.ON.AYvP5Wh7|t>OK.C:1|";
  const std::string b = "dev.ON.AYvP5Wh7|u>OK.C:1|";
  const std::string sig_a = json_escaped(decompose_line(a)->sig);
  const std::string sig_b = json_escaped(decompose_line(b)->sig);
  TempDir root;
  const std::string path = registry_path(root.path(), 5);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << R"({"templates":{"24":{"sig":")" << sig_a
                      << R"(","last_vals_bin":["T0suQw==","MQ=="]},"024":{"sig":")" << sig_b
                      << R"(","last_vals_bin":["T0suQw==","MQ=="]}}})";
  clear_contexts_for_testing();
  const std::string request = R"({"ctx_id":91,"src_aid":5,"raw_input":")" + a +
                              R"(","registry_root":")" + root.path() + R"("})";
  uint8_t packet[256];
  const int32_t n = bq_fusion_run_json_v1(request.data(), request.size(), packet, sizeof packet);
  ASSERT_GT(n, 16);
  EXPECT_EQ(packet[0], 63);  // a FULL: the line's signature has no template any more
  EXPECT_EQ(packet[6], 25);  // under a new id, not under 24 (which now holds b)
  clear_contexts_for_testing();
}

void put_u32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}
void put_bytes(std::string &out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// The same for a seed naming one template id twice: the later entry's
// signature holds the id, and the earlier one is no longer known.
TEST(FuzzRegression, SeedNamingOneIdTwiceLeavesNoStaleSignature) {
  const std::string a = "a.{TS}|t>\x01:\x01|";
  const std::string b = "b.{TS}|t>\x01:\x01|";
  std::string seed;
  put_u32(seed, 9);
  put_u32(seed, 2);
  for (const std::string *sig : {&a, &b}) {
    put_u32(seed, 5);
    put_bytes(seed, *sig);
    put_u32(seed, 2);
    put_bytes(seed, "OK");
    put_bytes(seed, "1");
  }
  const uint64_t state = bq_fusion_state_create_v1();
  ASSERT_EQ(
      bq_fusion_state_seed_v1(state, reinterpret_cast<const uint8_t *>(seed.data()), seed.size()),
      1);
  std::string apply;
  put_u32(apply, 9);
  apply += '\0';
  put_bytes(apply, a);
  put_u32(apply, 2);
  put_bytes(apply, "OK");
  put_bytes(apply, "1");
  uint8_t update[64];
  ASSERT_EQ(bq_fusion_state_apply_v1(state, reinterpret_cast<const uint8_t *>(apply.data()),
                                     apply.size(), update, sizeof update),
            10);
  EXPECT_EQ(update[0], 63);  // a FULL under a new id (6), not a HEART under 5 (which holds b)
  EXPECT_EQ(update[4], 6);
  EXPECT_EQ(update[5], 0x07);  // new template, values stored, full
  EXPECT_EQ(bq_fusion_state_free_v1(state), 1);
}

}  // namespace
}  // namespace nucore
