#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>
#include <variant>
#include "brenvolquist_nucore.h"
#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/crc.hpp"
#include "common/same_bytes.hpp"
#include "common/siphash.hpp"
#include "common/utf8.hpp"
#include "compress/registry_blob.hpp"
#include "compress_records.hpp"
#include "json/json_writer.hpp"
#include "line/compact_line.hpp"
#include "line/decompose.hpp"
#include "line/fact_json.hpp"
#include "request/decompress_request.hpp"
#include "request/run_request.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/packet.hpp"
#include "fusion/diff_body.hpp"
#include "fusion/receive_packet.hpp"
#include "store/device_templates.hpp"

namespace nucore {
namespace {

using namespace std::string_literals;

constexpr uint32_t kAid = 1234;
const std::string kLine = "node7.ON.AYvP5Wh7|t1>OK.Cel:TVK|h1>OK.%:-8sc|";
const std::string kSig = "node7.ON.{TS}|t1>\x01:\x01|h1>\x01:\x01|";

// A DIFF body against n slots: the change mask, then length and bytes of
// each changed slot in ascending order.
std::string diff_body(size_t n, const std::map<size_t, std::string> &changes) {
  std::string body((n + 7) / 8, '\0');
  for (const auto &[slot, value] : changes) {
    body[body.size() - 1 - slot / 8] |= static_cast<char>(1 << (slot % 8));
  }
  for (const auto &[slot, value] : changes) {
    body.push_back(static_cast<char>(value.size()));
    body += value;
  }
  return body;
}

// A line of n sensors "sK>s.u:vK".
std::string line_with_sensors(size_t n) {
  std::string line = "dev.ON.AAAAAAAB|";
  for (size_t k = 0; k < n; ++k) {
    const std::string number = std::to_string(k);
    line.append("s").append(number).append(">st.u:v").append(number).append("|");
  }
  return line;
}

class ReceiveTest : public ::testing::Test {
 protected:
  void install(uint32_t tid, std::string_view line, uint32_t aid = kAid) {
    (void)receive_full_line(ctx_, aid, tid, line, "");
  }
  std::optional<std::string> apply(uint8_t cmd, uint32_t tid, std::string_view body,
                                   std::string_view ts = "AYvP5lLb", uint32_t aid = kAid) {
    const auto line = receive_state_line(ctx_, aid, cmd, tid, ts, body, scratch_);
    if (!line) return std::nullopt;
    return std::string(*line);
  }
  DeviceTemplates &device(uint32_t aid = kAid) { return ctx_.devices.at(aid); }
  // The device's template of tid; the test fails when there is none.
  const Template &stored(uint32_t tid) {
    const Template *t = device().find(tid);
    if (t == nullptr) throw std::out_of_range("no template " + std::to_string(tid));
    return *t;
  }
  // A failing apply leaves every stored value and template as it was.
  void expect_fails_unchanged(uint8_t cmd, uint32_t tid, std::string_view body,
                              uint32_t aid = kAid) {
    const auto before = ctx_.devices;
    EXPECT_FALSE(apply(cmd, tid, body, "AYvP5lLb", aid).has_value());
    EXPECT_TRUE(ctx_.devices == before);
  }

  FusionContext ctx_;
  ReceiveScratch scratch_;
};

TEST_F(ReceiveTest, FullInstallsTemplateValuesAndNextTid) {
  install(30, "1234;" + kLine);  // an address prefix is not part of the template
  DeviceTemplates &dev = device();
  EXPECT_EQ(stored(30).sig, kSig);
  EXPECT_EQ(dev.tid_of(kSig), 30u);
  EXPECT_EQ(stored(30).vals, (ValueList{"OK.Cel", "TVK", "OK.%", "-8sc"}));
  EXPECT_EQ(dev.next_tid, 31u);
  install(10, "x.y.AAAAAAAB|");  // a lower id does not lower next_tid
  EXPECT_EQ(dev.next_tid, 31u);
  EXPECT_EQ(stored(10).vals, ValueList{});   // an empty list is stored too
  install(kMaxTemplateId, "z.y.AAAAAAAB|");  // tid + 1 wraps: next_tid unchanged
  EXPECT_EQ(dev.next_tid, 31u);
  EXPECT_EQ(apply(BQ_CMD_HEART, 10, ""), "x.y.AYvP5lLb||");
}

TEST_F(ReceiveTest, FullReplacingASignatureDropsItsStaleLookup) {
  install(24, "a.b.AAAAAAAB|t>s:1|");
  const std::string sig_a = stored(24).sig;
  install(24, "a.b.AAAAAAAB|t>s:1|u>s:2|");
  const std::string sig_b = stored(24).sig;
  EXPECT_EQ(device().tid_of(sig_a), std::nullopt);
  EXPECT_EQ(device().tid_of(sig_b), 24u);
  EXPECT_EQ(stored(24).vals, (ValueList{"s", "1", "s", "2"}));
  // A lookup naming another id for the replaced signature stays.
  install(25, "a.b.AAAAAAAB|t>s:1|");
  install(26, "a.b.AAAAAAAB|t>s:1|");
  install(25, "q.r.AAAAAAAB|");
  EXPECT_EQ(device().tid_of(sig_a), 26u);
  // Re-installing the same signature keeps its lookup.
  install(26, "a.b.AAAAAAAB|t>s:9|");
  EXPECT_EQ(device().tid_of(sig_a), 26u);
  EXPECT_EQ(stored(26).vals, (ValueList{"s", "9"}));
}

TEST_F(ReceiveTest, FullThatDoesNotDecomposeOrMeetsAnUnusableLockStoresNothing) {
  install(24, "no bar here");
  install(24, "nodot|x>y:z");
  EXPECT_TRUE(ctx_.devices.empty());
  try {
    GuardedMutex::Hold hold(ctx_.lock);
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error &) {
  }
  install(24, kLine);
  EXPECT_TRUE(ctx_.devices.empty());
}

TEST_F(ReceiveTest, HeartRebuildsWithNewTimestamp) {
  install(24, kLine);
  EXPECT_EQ(apply(BQ_CMD_HEART, 24, "body is ignored"),
            "node7.ON.AYvP5lLb|t1>OK.Cel:TVK|h1>OK.%:-8sc|");
  EXPECT_EQ(stored(24).vals, (ValueList{"OK.Cel", "TVK", "OK.%", "-8sc"}));
}

TEST_F(ReceiveTest, DiffReplacesFlaggedSlots) {
  install(24, kLine);
  EXPECT_EQ(apply(BQ_CMD_DIFF, 24, diff_body(4, {{1, "ab"}, {3, ""}})),
            "node7.ON.AYvP5lLb|t1>OK.Cel:ab|h1>OK.%:|");
  EXPECT_EQ(stored(24).vals, (ValueList{"OK.Cel", "ab", "OK.%", ""}));
  // Body 0A 02 61 62 00 of the frame examples, bits past n ignored, bytes after the values too.
  EXPECT_EQ(apply(BQ_CMD_DIFF, 24, "\xf1\x01z trailing"s), "node7.ON.AYvP5lLb|t1>z:ab|h1>OK.%:|");
  // No slot flagged: the stored values with the new timestamp.
  EXPECT_EQ(apply(BQ_CMD_DIFF, 24, "\x00"s, "AAAAAAAB"), "node7.ON.AAAAAAAB|t1>z:ab|h1>OK.%:|");
  EXPECT_EQ(stored(24).vals, (ValueList{"z", "ab", "OK.%", ""}));
}

TEST_F(ReceiveTest, DiffMaskIsBigEndianOverSlots) {
  install(24, line_with_sensors(5));  // 10 slots: 2 mask bytes
  EXPECT_EQ(apply(BQ_CMD_DIFF, 24,
                  "\x00\x01\x01"s
                  "A"),
            "dev.ON.AYvP5lLb|s0>A:v0|s1>st.u:v1|s2>st.u:v2|s3>st.u:v3|s4>st.u:v4|");
  EXPECT_EQ(apply(BQ_CMD_DIFF, 24,
                  "\x01\x00\x01"s
                  "B"),
            "dev.ON.AYvP5lLb|s0>A:v0|s1>st.u:v1|s2>st.u:v2|s3>st.u:v3|s4>B:v4|");
  EXPECT_EQ(apply(BQ_CMD_DIFF, 24, diff_body(10, {{0, "x"}, {7, "y"}, {9, "z"}})),
            "dev.ON.AYvP5lLb|s0>x:v0|s1>st.u:v1|s2>st.u:v2|s3>st.u:y|s4>B:z|");
  install(25, line_with_sensors(64));  // 128 slots: 16 mask bytes, slot 127 is 0x80 first
  std::string body = "\x80"s + std::string(15, '\0') +
                     "\x03"
                     "new";
  const auto line = apply(BQ_CMD_DIFF, 25, body);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->ends_with("|s63>st.u:new|")) << *line;
}

// Random bodies, masks with bits set past the last slot among them, read
// against a plain slot-by-slot reading.
TEST(DiffBody, ReadsWhatASlotBySlotReadingReads) {
  const auto reference = [](std::string_view body, size_t n,
                            std::vector<std::pair<size_t, std::string>> &out) {
    const size_t mask_len = (n + 7) / 8;
    if (n > kDiffMaxSlots || body.size() < mask_len) return false;
    size_t pos = mask_len;
    for (size_t slot = 0; slot < n; ++slot) {
      if ((static_cast<uint8_t>(body[mask_len - 1 - slot / 8]) >> (slot % 8) & 1) == 0) continue;
      if (pos >= body.size()) return false;
      const size_t len = static_cast<uint8_t>(body[pos++]);
      if (body.size() - pos < len) return false;
      out.emplace_back(slot, std::string(body.substr(pos, len)));
      pos += len;
    }
    return true;
  };
  std::mt19937 rng(15);
  for (int i = 0; i < 20000; ++i) {
    const size_t n = rng() % 131;
    std::string body((n + 7) / 8, '\0');
    for (char &c : body) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    const size_t tail = rng() % 40;
    for (size_t k = 0; k < tail; ++k) body.push_back(static_cast<char>(rng() % 5));
    std::vector<std::pair<size_t, std::string>> expected;
    const bool ok = reference(body, n, expected);
    DiffChanges changes;
    ASSERT_EQ(read_diff_body(body, n, changes).ok(), ok) << i;
    if (!ok) continue;
    ASSERT_EQ(changes.count, expected.size()) << i;
    for (size_t k = 0; k < changes.count; ++k) {
      ASSERT_EQ(changes.items[k].slot, expected[k].first) << i;
      ASSERT_EQ(changes.items[k].value(), expected[k].second) << i;
    }
  }
}

TEST_F(ReceiveTest, FailuresLeaveStateUnchanged) {
  install(24, kLine);
  install(25, line_with_sensors(65));  // 130 slots: beyond a DIFF
  device().set_sig(26, "t.{TS}|");     // signature without values entry
  const struct {
    const char *what;
    uint8_t cmd;
    uint32_t tid;
    std::string body;
    uint32_t aid;
  } cases[] = {
      {"unknown device", BQ_CMD_HEART, 24, "", 99},
      {"unknown template", BQ_CMD_HEART, 27, "", kAid},
      {"template without values", BQ_CMD_HEART, 26, "", kAid},
      {"FULL", BQ_CMD_FULL, 24, "", kAid},
      {"secure HEART as given", BQ_CMD_HEART_SECURE, 24, "", kAid},
      {"secure DIFF as given", BQ_CMD_DIFF_SECURE, 24, diff_body(4, {{0, "x"}}), kAid},
      {"other command", 5, 24, "", kAid},
      {"empty DIFF body", BQ_CMD_DIFF, 24, "", kAid},
      {"length byte missing", BQ_CMD_DIFF, 24, "\x01"s, kAid},
      {"value runs past the body", BQ_CMD_DIFF, 24,
       "\x01\x03"
       "ab"s,
       kAid},
      {"second value cut short", BQ_CMD_DIFF, 24, "\x03\x01x\x02y"s, kAid},
      {"second length missing", BQ_CMD_DIFF, 24, "\x09\x01x"s, kAid},
      {"more than 128 slots", BQ_CMD_DIFF, 25, std::string(17, '\0'), kAid},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    expect_fails_unchanged(c.cmd, c.tid, c.body, c.aid);
  }
}

TEST_F(ReceiveTest, RebuildFailuresLeaveValuesUnchanged) {
  install(24, "a.b.AAAAAAAB|t>s:1|");
  DeviceTemplates &dev = device();
  dev.set_sig(24, "no timestamp|t>\x01:\x01|");
  expect_fails_unchanged(BQ_CMD_DIFF, 24, diff_body(2, {{0, "new"}}));
  expect_fails_unchanged(BQ_CMD_HEART, 24, "");
  dev.set_sig(24, "a.{TS}|t>\x01|");  // one placeholder for two values
  expect_fails_unchanged(BQ_CMD_DIFF, 24, diff_body(2, {{0, "new"}, {1, "v"}}));
  expect_fails_unchanged(BQ_CMD_HEART, 24, "");
}

TEST_F(ReceiveTest, RebuildFillsPlaceholdersOfTheSignatureOnly) {
  install(24, "a.b.AAAAAAAB|t>s:1|");
  DeviceTemplates &dev = device();
  // Inserted texts holding "{TS}" or 0x01 are never taken for placeholders.
  EXPECT_EQ(apply(BQ_CMD_DIFF, 24, diff_body(2, {{0, "{TS}"}, {1, "\x01"}}), "T\x01"),
            "a.b.T\x01|t>{TS}:\x01|");
  // A placeholder before "{TS}" takes the first value; "{TS}" after the first stays.
  dev.set_sig(24, "\x01.{TS}.{TS}|\x01|\x01|");
  EXPECT_EQ(apply(BQ_CMD_HEART, 24, "", "T"), "{TS}.T.{TS}|\x01|\x01|");
  dev.find(24)->vals = ValueList{"v", "w"};
  EXPECT_EQ(apply(BQ_CMD_HEART, 24, "", "T"), "v.T.{TS}|w|\x01|");  // leftovers stay
}

TEST_F(ReceiveTest, DevicesAreSeparate) {
  install(24, kLine, 1);
  install(24, "other.X.AAAAAAAB|q>r:s|", 2);
  EXPECT_EQ(apply(BQ_CMD_HEART, 24, "", "AAAAAAAC", 1),
            "node7.ON.AAAAAAAC|t1>OK.Cel:TVK|h1>OK.%:-8sc|");
  EXPECT_EQ(apply(BQ_CMD_HEART, 24, "", "AAAAAAAC", 2), "other.X.AAAAAAAC|q>r:s|");
}

// A received HEART or DIFF is answered from its template's plan and values,
// without the line, whenever the plan allows: the answer must be the fact of
// the rebuilt line.
TEST(PlannedFacts, PlannedFactsEqualTheFactsOfRebuiltLines) {
  std::mt19937 rng(127);
  const auto pick = [&](std::initializer_list<const char *> options) {
    return std::string(options.begin()[rng() % options.size()]);
  };
  const std::string meta = R"({"base_cmd":127})";
  size_t planned = 0;
  for (int i = 0; i < 30000; ++i) {
    // Signatures mostly of the usual shape, with awkward names and heads.
    std::string sig = pick({"1.1.{TS}", "node.7.{TS}", "a.b.{TS}.x", "a.{TS}", "a.b.c{TS}",
                            "{TS}.a.b", "q\".\\.{TS}", "a.b.{TS}{TS}", "\x01.b.{TS}", "a.b.{TS}@"});
    const size_t sensors = rng() % 12;
    size_t slots = 0;
    for (size_t k = 0; k < sensors; ++k) {
      sig += "|";
      if (rng() % 6 == 0) {
        sig += pick({"", "&geo", "#url", "x", "a>b", "n>\x01:\x01:\x01", "{TS}>\x01:\x01"});
        slots += static_cast<size_t>(std::count(sig.end() - 8, sig.end(), '\x01'));
        continue;
      }
      sig += pick({"Temp", "L1", "", "a\"b", "#x", "&y", "t:1", "\xc3\xa9", "a.b"}) + ">\x01:\x01";
      slots += 2;
    }
    sig += "|";
    // A plan keeps the texts of the values it wrote: a few facts in a row
    // from one plan, each changing some of the values, as DIFFs do.
    FactPlan plan;
    plan_fact(sig, plan);
    ValueList values;
    const size_t n = rng() % 8 == 0 ? slots + 1 : slots;
    for (int round = 0; round < 3; ++round) {
      values.resize(n);
      for (size_t j = 0; j < n; ++j) {
        if (round > 0 && rng() % 3 != 0) continue;
        if (rng() % 16 != 0) {
          values[j] = j % 2 == 0 ? pick({"o.C", "OK.Cel", "o", ".", "a.b.c", ""})
                                 : pick({"39sM", "0", "-8sc", "", "zzzzzzzzzzzz", "1.5"});
          if (j % 2 == 1 && rng() % 2 == 0) {  // a number of any size and sign
            const uint64_t bits = uint64_t{rng()} << 32 | rng();
            const auto magnitude = static_cast<int64_t>(bits >> (1 + rng() % 63));
            values[j].clear();
            base62_append(rng() % 2 ? magnitude : -magnitude, values[j]);
          }
        } else {
          values[j] = pick({"x|y", "x@y", "x:y", "\"q\"", "\xff", "\x02"});
        }
      }
      const uint64_t ts_raw = (uint64_t{rng()} << 16) ^ rng();

      FusionContext ctx;
      ctx.devices[9].set_sig(24, sig).vals = values;
      std::string ts_text;
      for (size_t k = 0; k < 8; ++k)
        ts_text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
            [(ts_raw >> (6 * (7 - k))) & 63];
      ReceiveScratch scratch;
      const auto received = receive_state_line(ctx, 9, BQ_CMD_HEART, 24, ts_text, "", scratch);
      const bool rebuilt = received.ok();
      const std::string line(rebuilt ? *received : std::string_view());

      std::vector<std::string_view> views(values.begin(), values.end());
      std::string fast = "prefix";
      if (!append_planned_fact(plan, views, ts_raw & 0xFFFFFFFFFFFFull, meta, fast)) {
        ASSERT_EQ(fast, "prefix");
        continue;
      }
      ++planned;
      ASSERT_TRUE(rebuilt) << sig;
      std::string expected = "prefix";
      append_fact_json(is_valid_utf8(line) ? std::string_view(line) : std::string_view(), meta,
                       expected);
      ASSERT_EQ(fast, expected) << line;
    }
  }
  EXPECT_GT(planned, 1500u);  // enough of the usual shape to compare
}

}  // namespace
}  // namespace nucore
