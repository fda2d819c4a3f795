/*
 * Exercises the fusion-state C interface. A handle holds templates per device id; seeding replaces
 * one device's templates; apply turns a sender's signature and values into a FULL, HEART or DIFF
 * update; and receive-apply rebuilds a line from a command, template id, timestamp and body. The
 * helpers build the binary records as u32 fields and u32-length-prefixed byte strings. The fixture
 * creates one handle before each test and frees it afterwards. The tests check handle numbering,
 * that failing input leaves the state as it was, that a sender and a receiver stay in step, and
 * that a handle freed on another thread stops working.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brenvolquist_nucore.h"
#include "common/byte_reader.hpp"
#include "fusion/fusion_state.hpp"

namespace nucore {
namespace {

// One template of a seed record: its id, signature and stored values.
struct TemplateFields {
  uint32_t tid;
  std::string sig;
  std::vector<std::string> vals;
};

// A u32 length followed by the bytes.
void put_bytes(std::string &out, std::string_view bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

// Layout: aid, template count, then for each template its tid, signature, value count and values.
std::string seed_record(uint32_t aid, const std::vector<TemplateFields> &templates) {
  std::string out;
  put_u32(out, aid);
  put_u32(out, static_cast<uint32_t>(templates.size()));
  for (const auto &t : templates) {
    put_u32(out, t.tid);
    put_bytes(out, t.sig);
    put_u32(out, static_cast<uint32_t>(t.vals.size()));
    for (const auto &v : t.vals) put_bytes(out, v);
  }
  return out;
}

// Layout: aid, a force byte (0 or 1), signature, value count and values.
std::string apply_record(uint32_t aid, std::string_view sig, const std::vector<std::string> &vals,
                         bool force = false) {
  std::string out;
  put_u32(out, aid);
  out.push_back(force ? '\x01' : '\x00');
  put_bytes(out, sig);
  put_u32(out, static_cast<uint32_t>(vals.size()));
  for (const auto &v : vals) put_bytes(out, v);
  return out;
}

// Layout: aid, command byte, tid, timestamp text and body.
std::string receive_record(uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view ts,
                           std::string_view body) {
  std::string out;
  put_u32(out, aid);
  out.push_back(static_cast<char>(cmd));
  put_u32(out, tid);
  put_bytes(out, ts);
  put_bytes(out, body);
  return out;
}

const uint8_t *bytes(const std::string &s) {
  return reinterpret_cast<const uint8_t *>(s.data());
}

// The decoded output of apply: command, template id, flags and a length-prefixed payload.
struct Update {
  uint8_t cmd;
  uint32_t tid;
  uint8_t flags;
  std::string payload;
};

class FusionStateTest : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = bq_fusion_state_create_v1(); }
  void TearDown() override { (void)bq_fusion_state_free_v1(handle_); }

  bool seed(const std::string &record) {
    return bq_fusion_state_seed_v1(handle_, bytes(record), record.size()) == 1;
  }
  std::optional<Update> apply(const std::string &record) {
    uint8_t out[1024];
    const int32_t n =
        bq_fusion_state_apply_v1(handle_, bytes(record), record.size(), out, sizeof out);
    // Zero, and the negative sizes of too small a buffer, both count as no update.
    if (n <= 0) return std::nullopt;
    ByteReader r({out, static_cast<size_t>(n)});
    Update u{*r.u8(), *r.u32(), *r.u8(), {}};
    u.payload = std::string(*r.len_bytes());
    // The output must hold exactly one update and nothing after it.
    EXPECT_TRUE(r.at_end());
    return u;
  }
  std::optional<std::string> receive(const std::string &record) {
    char out[1024];
    const int32_t n = bq_fusion_state_receive_apply_v1(
        handle_, bytes(record), record.size(), reinterpret_cast<uint8_t *>(out), sizeof out);
    if (n <= 0) return std::nullopt;
    return std::string(out, static_cast<size_t>(n));
  }

  uint64_t handle_ = 0;
};

// A signature with a timestamp marker and one sensor of two value slots.
const std::string kSig = "d.ON.{TS}|t>\x01:\x01|";

TEST(FusionStateHandles, NumberingAndFreeing) {
  const uint64_t a = bq_fusion_state_create_v1();
  const uint64_t b = bq_fusion_state_create_v1();
  // Handles start at 1000000 or above and rise by one.
  EXPECT_GE(a, 1000000u);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(bq_fusion_state_free_v1(a), 1);
  EXPECT_EQ(bq_fusion_state_free_v1(a), 0);
  EXPECT_EQ(bq_fusion_state_free_v1(b), 1);
  EXPECT_GT(bq_fusion_state_create_v1(), b);  // never reused
}

TEST(FusionStateHandles, HandleZeroAndEmptyInputFail) {
  const std::string rec = seed_record(1, {});
  uint8_t out[64];
  EXPECT_EQ(bq_fusion_state_free_v1(0), 0);
  EXPECT_EQ(bq_fusion_state_seed_v1(0, bytes(rec), rec.size()), 0);
  EXPECT_EQ(bq_fusion_state_apply_v1(0, bytes(rec), rec.size(), out, sizeof out), 0);
  EXPECT_EQ(bq_fusion_state_receive_apply_v1(0, bytes(rec), rec.size(), out, sizeof out), 0);
  const uint64_t h = bq_fusion_state_create_v1();
  // A null pointer with a nonzero size fails, and so does a zero size.
  EXPECT_EQ(bq_fusion_state_seed_v1(h, nullptr, 8), 0);
  EXPECT_EQ(bq_fusion_state_seed_v1(h, bytes(rec), 0), 0);
  EXPECT_EQ(bq_fusion_state_free_v1(h), 1);
  EXPECT_EQ(bq_fusion_state_seed_v1(h, bytes(rec), rec.size()), 0);  // freed
}

TEST_F(FusionStateTest, EmptySeedStartsTemplateIdsAtOne) {
  const std::string rec = seed_record(5, {});
  // Just the aid and a zero template count.
  ASSERT_EQ(rec.size(), 8u);
  ASSERT_TRUE(seed(rec));
  const auto u = apply(apply_record(5, kSig, {"OK.C", "1"}));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->cmd, BQ_CMD_FULL);
  EXPECT_EQ(u->tid, 1u);
  EXPECT_EQ(u->flags, 0x07);
}

TEST_F(FusionStateTest, SeedSetsNextTidAboveLargest) {
  ASSERT_TRUE(seed(seed_record(5, {{40, kSig, {"a", "b"}}, {30, "x.{TS}||", {}}})));
  const auto u = apply(apply_record(5, "other.{TS}||", {"v", "w"}));
  ASSERT_TRUE(u);
  // The next tid is the largest seeded one plus one: 41, not 31.
  EXPECT_EQ(u->tid, 41u);
  // The seeded template and values are known: the same values are a HEART.
  const auto heart = apply(apply_record(5, kSig, {"a", "b"}));
  ASSERT_TRUE(heart);
  EXPECT_EQ(heart->cmd, BQ_CMD_HEART);
  EXPECT_EQ(heart->tid, 40u);
}

TEST_F(FusionStateTest, FailedSeedLeavesStateAsItWas) {
  ASSERT_TRUE(seed(seed_record(5, {{30, kSig, {"a", "b"}}})));
  std::string bad = seed_record(5, {{31, kSig, {"c", "d"}}});
  // A trailing byte, a missing byte and an impossible count each fail the whole seed.
  bad.push_back('\0');  // one trailing byte
  EXPECT_FALSE(seed(bad));
  std::string truncated = seed_record(5, {{31, kSig, {"c", "d"}}});
  truncated.pop_back();
  EXPECT_FALSE(seed(truncated));
  // A count far beyond the input fails without reserving for it.
  std::string huge;
  put_u32(huge, 5);
  put_u32(huge, 0xFFFFFFFFu);
  EXPECT_FALSE(seed(huge));
  // Template 30 from the first seed is still there with its values.
  EXPECT_EQ(receive(receive_record(5, BQ_CMD_HEART, 30, "TTTTTTTT", "")), "d.ON.TTTTTTTT|t>a:b|");
}

TEST_F(FusionStateTest, SeedReplacesTheDeviceWhole) {
  ASSERT_TRUE(seed(seed_record(5, {{30, kSig, {"a", "b"}}})));
  ASSERT_TRUE(seed(seed_record(6, {{30, kSig, {"x", "y"}}})));
  ASSERT_TRUE(seed(seed_record(5, {{31, kSig, {"c", "d"}}})));
  // Reseeding device 5 dropped template 30; device 6 is untouched.
  EXPECT_FALSE(receive(receive_record(5, BQ_CMD_HEART, 30, "T", "")));
  EXPECT_EQ(receive(receive_record(5, BQ_CMD_HEART, 31, "T", "")), "d.ON.T|t>c:d|");
  EXPECT_EQ(receive(receive_record(6, BQ_CMD_HEART, 30, "T", "")), "d.ON.T|t>x:y|");
}

TEST_F(FusionStateTest, ApplyCarriesTemplateIdsAbove255) {
  std::optional<Update> u;
  // With no seed, ids start at 24, so 233 new signatures end at 24 + 232 = 256.
  for (int i = 0; i < 233; ++i) {
    std::string sig = "s";
    sig += std::to_string(i);
    sig += ".{TS}|t>\x01:\x01|";
    u = apply(apply_record(9, sig, {"a", "b"}));
    ASSERT_TRUE(u);
  }
  EXPECT_EQ(u->tid, 256u);
  EXPECT_EQ(u->cmd, BQ_CMD_FULL);
}

TEST_F(FusionStateTest, ApplyDiffAndSizeQuery) {
  ASSERT_TRUE(apply(apply_record(3, kSig, {"OK.C", "1"})));
  const std::string rec = apply_record(3, kSig, {"OK.C", "2"});
  // A size query reports -n and has already updated the state.
  const int32_t n = bq_fusion_state_apply_v1(handle_, bytes(rec), rec.size(), nullptr, 0);
  ASSERT_LT(n, 0);
  // -(10 + 1 + 2) = -13.
  EXPECT_EQ(n, -(10 + 1 + 2));  // record header, one mask byte, length byte and "2"
  const auto again = apply(rec);
  ASSERT_TRUE(again);
  // The query already stored "2", so sending the same values again is a HEART.
  EXPECT_EQ(again->cmd, BQ_CMD_HEART);
  const auto diff = apply(apply_record(3, kSig, {"OK.C", "xyz"}));
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->cmd, BQ_CMD_DIFF);
  EXPECT_EQ(diff->flags, 0x02);
  // Mask 0x02, the second value changed, then length 3 and "xyz".
  EXPECT_EQ(diff->payload, std::string("\x02\x03xyz", 5));
}

TEST_F(FusionStateTest, MalformedApplyChangesNothing) {
  std::string rec = apply_record(3, kSig, {"OK.C", "1"});
  rec.push_back('x');
  EXPECT_FALSE(apply(rec));
  // Cut to 8 bytes, inside the signature's length field.
  EXPECT_FALSE(apply(rec.substr(0, 8)));
  const auto first = apply(apply_record(3, kSig, {"OK.C", "1"}));
  ASSERT_TRUE(first);
  // 24 is the first id of an unseeded device, so neither malformed input kept a template.
  EXPECT_EQ(first->tid, 24u);  // the malformed input registered nothing
  EXPECT_EQ(first->flags, 0x07);
}

TEST_F(FusionStateTest, ReceiveApplyCommands) {
  ASSERT_TRUE(seed(seed_record(5, {{30, kSig, {"OK.C", "1"}}})));
  // Only commands 127 and 170 are accepted; 63, 171 and 128 fail.
  EXPECT_FALSE(receive(receive_record(5, 63, 30, "T", "")));
  EXPECT_FALSE(receive(receive_record(5, 171, 30, "T", std::string("\x02\x01z", 3))));
  EXPECT_FALSE(receive(receive_record(5, 128, 30, "T", "")));
  EXPECT_EQ(receive(receive_record(5, 127, 30, "T1", "")), "d.ON.T1|t>OK.C:1|");
  // The DIFF replaces the second value with "z" and keeps it, as the next HEART shows.
  EXPECT_EQ(receive(receive_record(5, 170, 30, "T2", std::string("\x02\x01z", 3))),
            "d.ON.T2|t>OK.C:z|");
  EXPECT_EQ(receive(receive_record(5, 127, 30, "T3", "")), "d.ON.T3|t>OK.C:z|");
  // A malformed DIFF fails and keeps the stored values.
  EXPECT_FALSE(receive(receive_record(5, 170, 30, "T4", std::string("\x03\x01q", 3))));
  EXPECT_EQ(receive(receive_record(5, 127, 30, "T5", "")), "d.ON.T5|t>OK.C:z|");
  // Unknown device or template.
  EXPECT_FALSE(receive(receive_record(6, 127, 30, "T", "")));
  EXPECT_FALSE(receive(receive_record(5, 127, 31, "T", "")));
}

TEST_F(FusionStateTest, SenderAndReceiverStayInStep) {
  // A sender state's updates, applied by a receiver state seeded from the
  // sender's FULL, rebuild every line.
  const uint64_t receiver = bq_fusion_state_create_v1();
  std::vector<std::string> vals = {"OK.C", "1", "OK.P", "2"};
  const std::string sig = "n.ON.{TS}|t>\x01:\x01|h>\x01:\x01|";
  for (int step = 0; step < 50; ++step) {
    // Values change only on some steps, so the updates mix HEARTs and DIFFs.
    if (step % 3 == 1) vals[1] = std::to_string(step);
    if (step % 7 == 2) vals[3] = std::string(static_cast<size_t>(step), 'v');
    const auto u = apply(apply_record(8, sig, vals));
    ASSERT_TRUE(u);
    const std::string ts = "TS" + std::to_string(step);
    std::string expected =
        "n.ON." + ts + "|t>" + vals[0] + ":" + vals[1] + "|h>" + vals[2] + ":" + vals[3] + "|";
    // A FULL is passed to the receiver as a seed of the whole template.
    if (u->cmd == BQ_CMD_FULL) {
      const std::string s = seed_record(8, {{u->tid, sig, vals}});
      ASSERT_EQ(bq_fusion_state_seed_v1(receiver, bytes(s), s.size()), 1);
      continue;
    }
    const std::string rec = receive_record(8, u->cmd, u->tid, ts, u->payload);
    char out[512];
    const int32_t n = bq_fusion_state_receive_apply_v1(
        receiver, bytes(rec), rec.size(), reinterpret_cast<uint8_t *>(out), sizeof out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), expected);
  }
  EXPECT_EQ(bq_fusion_state_free_v1(receiver), 1);
}

TEST(FusionStateThreaded, FreeWhileApplying) {
  const uint64_t h = bq_fusion_state_create_v1();
  std::atomic<bool> started{false};
  std::atomic<int> after_free_successes{0};
  std::atomic<bool> freed{false};
  std::thread worker([&] {
    for (int i = 0; i < 20000; ++i) {
      const std::string rec = apply_record(1, kSig, {"OK.C", std::to_string(i)});
      uint8_t out[128];
      // The flag is read before the call, so any success counted happened after the handle was
      // freed.
      const bool was_freed = freed.load();
      const int32_t n = bq_fusion_state_apply_v1(h, bytes(rec), rec.size(), out, sizeof out);
      // Set after the first call, so the free comes after at least one apply.
      started = true;
      if (was_freed && n > 0) ++after_free_successes;
    }
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(bq_fusion_state_free_v1(h), 1);
  freed = true;
  worker.join();
  // No apply may succeed once the free has returned.
  EXPECT_EQ(after_free_successes.load(), 0);
}

}  // namespace
}  // namespace nucore
