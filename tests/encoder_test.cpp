/*
 * Tests encode_update, which keeps per-device templates keyed by signature in a FusionContext and
 * picks FULL, DIFF or HEART for each list of values. It also tests fusion_update_bytes, which
 * serializes one FusionUpdate. The Encoder helper binds one context to device 7, so each send sees
 * the state that earlier sends left behind. Its stored method reads back the values the context
 * holds for a template id. Every test builds a fresh context, and the ids allocated in these cases
 * start at 24.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "frame/packet.hpp"
#include "fusion/encoder.hpp"
#include "value_views.hpp"

namespace nucore {
namespace {

// Two signatures that differ by one more sensor section; the texts that vary are passed as a
// separate value list, so one signature recurs with many values.
const std::string kSig2 = "d.s.{TS}|t>\x01:\x01|h>\x01:\x01|";
const std::string kSig3 = "d.s.{TS}|t>\x01:\x01|h>\x01:\x01|p>\x01:\x01|";

struct Encoder {
  FusionContext ctx;
  uint32_t aid = 7;

  // Forwards the bound device id and the force flag; value_views adapts the owned strings to the
  // values parameter, which a vector of string_view also fills directly.
  FusionUpdate send(const std::string &sig, const std::vector<std::string> &vals,
                    bool force = false) {
    return encode_update(ctx, aid, force, sig, testing_support::value_views(vals));
  }
  // ctx.devices.at throws for an unknown device, and the explicit check throws out_of_range
  // instead of dereferencing a null template for an unknown id.
  ValueList stored(uint32_t tid) {
    const Template *t = ctx.devices.at(aid).find(tid);
    if (t == nullptr) throw std::out_of_range("no template " + std::to_string(tid));
    return t->vals.value().to_list();
  }
};

// The payload is compared even when left at its default, so every FULL and HEART expectation here
// also asserts an empty payload.
void expect_update(const FusionUpdate &u, uint8_t cmd, uint32_t tid, uint8_t flags,
                   const std::string &payload = "") {
  EXPECT_EQ(u.cmd, cmd);
  EXPECT_EQ(u.tid, tid);
  EXPECT_EQ(u.flags, flags);
  EXPECT_EQ(u.payload, payload);
}

// Gives "0", "1", ... so every slot starts with a distinct text.
std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> vals(n);
  for (size_t i = 0; i < n; ++i) vals[i] = std::to_string(i);
  return vals;
}

// In these expectations 0x04 accompanies every FULL, 0x01 a newly allocated id and 0x02 a change
// in the stored values; HEART carries no flags.
TEST(EncodeUpdate, FullHeartDiffAndNewTemplates) {
  Encoder e;
  const std::vector<std::string> v = {"OK.C", "1a", "OK.P", "Z"};
  expect_update(e.send(kSig2, v), BQ_CMD_FULL, 24, 0x07);
  expect_update(e.send(kSig2, v), BQ_CMD_HEART, 24, 0x00);
  // Only slot 3 changed: the mask byte 0x08 has bit 3 set, followed by length 2 and "Zq".
  expect_update(e.send(kSig2, {"OK.C", "1a", "OK.P", "Zq"}), BQ_CMD_DIFF, 24, 0x02,
                std::string("\x08\x02Zq", 4));
  EXPECT_EQ(e.stored(24), (ValueList{"OK.C", "1a", "OK.P", "Zq"}));
  // A state-and-unit text is a value slot, not part of the signature.
  expect_update(e.send(kSig2, {"ERR.C", "1a", "OK.P", ""}), BQ_CMD_DIFF, 24, 0x02,
                std::string("\x09\x05"
                            "ERR.C"
                            "\x00",
                            8));
  // One more sensor: a new signature.
  expect_update(e.send(kSig3, numbered(6)), BQ_CMD_FULL, 25, 0x07);
  // A different number of values under a known signature: FULL, no new id.
  expect_update(e.send(kSig2, numbered(2)), BQ_CMD_FULL, 24, 0x06);
  // Only ids 24 and 25 were allocated, because the two-value FULL reused 24.
  EXPECT_EQ(e.ctx.devices.at(7).next_tid, 26u);
}

TEST(EncodeUpdate, ForcedFull) {
  Encoder e;
  const std::vector<std::string> v = {"a", "b"};
  expect_update(e.send(kSig2, v, true), BQ_CMD_FULL, 24, 0x07);
  // A forced repeat with no new id and unchanged values keeps only 0x04.
  expect_update(e.send(kSig2, v, true), BQ_CMD_FULL, 24, 0x04);
  EXPECT_EQ(e.stored(24), (ValueList{"a", "b"}));
  expect_update(e.send(kSig2, {"a", "c"}, true), BQ_CMD_FULL, 24, 0x06);
  EXPECT_EQ(e.stored(24), (ValueList{"a", "c"}));
  // An empty list under a new signature gives 0x05, with no change bit.
  expect_update(e.send("n.s.{TS}||", {}, true), BQ_CMD_FULL, 25, 0x05);
  expect_update(e.send("n.s.{TS}||", {}, true), BQ_CMD_FULL, 25, 0x04);
}

TEST(EncodeUpdate, LineWithoutValuesTeachesItsTemplateOnce) {
  Encoder e;
  expect_update(e.send("n.s.{TS}|&geo|", {}), BQ_CMD_FULL, 24, 0x05);
  EXPECT_TRUE(e.stored(24).empty());
  // After the first FULL the empty list matches what is stored, so later sends are HEART.
  expect_update(e.send("n.s.{TS}|&geo|", {}), BQ_CMD_HEART, 24, 0x00);
  expect_update(e.send("n.s.{TS}|&geo|", {}), BQ_CMD_HEART, 24, 0x00);
}

// The mask has one byte per eight values, rounded up, and reads as a big-endian number whose bit i
// marks slot i: for 9 values, slot 8 sets the low bit of the first byte and slot 0 the low bit of
// the last; 128 values need 16 bytes.
TEST(EncodeUpdate, ChangeMaskLayout) {
  struct Case {
    size_t n;
    size_t slot;
    std::string mask;
  };
  const Case cases[] = {
      {4, 3, "\x08"},
      {8, 7, "\x80"},
      {9, 8, std::string("\x01\x00", 2)},
      {9, 0, std::string("\x00\x01", 2)},
      {16, 9, std::string("\x02\x00", 2)},
      {128, 127, "\x80" + std::string(15, '\0')},
      {128, 0, std::string(15, '\0') + "\x01"},
      {128, 64, std::string(7, '\0') + "\x01" + std::string(8, '\0')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " values, slot " << c.slot);
    Encoder e;
    auto v = numbered(c.n);
    ASSERT_EQ(e.send(kSig2, v).cmd, BQ_CMD_FULL);
    v[c.slot] = "new";
    // After the mask comes length 3 and the text "new".
    expect_update(e.send(kSig2, v), BQ_CMD_DIFF, 24, 0x02, c.mask + "\x03new");
  }
}

TEST(EncodeUpdate, DiffCarriesSeveralSlotsInOrder) {
  Encoder e;
  auto v = numbered(12);
  ASSERT_EQ(e.send(kSig2, v).cmd, BQ_CMD_FULL);
  v[11] = "";
  v[1] = "x";
  v[4] = "yy";
  // Slots 1, 4 and 11 changed: the low byte is 0x02|0x10 = 0x12 and the high byte has bit 3 set
  // (0x08). The texts follow in ascending slot order, and the emptied slot 11 appears as a zero
  // length.
  expect_update(e.send(kSig2, v), BQ_CMD_DIFF, 24, 0x02, std::string("\x08\x12\x01x\x02yy\x00", 8));
  EXPECT_EQ(e.stored(24), v);
}

TEST(EncodeUpdate, FallsBackToFullWhenDiffCannotCarryTheChange) {
  {  // a changed value of 255 bytes still fits, 256 does not
    Encoder e;
    auto v = numbered(4);
    ASSERT_EQ(e.send(kSig2, v).cmd, BQ_CMD_FULL);
    v[2] = std::string(255, 'a');
    const auto diff = e.send(kSig2, v);
    EXPECT_EQ(diff.cmd, BQ_CMD_DIFF);
    // Mask 0x04 marks slot 2, and the single length byte 0xFF shows 255 is the largest value a
    // DIFF carries.
    EXPECT_EQ(diff.payload.substr(0, 2), "\x04\xFF");
    v[0] = "changed";
    v[2] = std::string(256, 'b');
    // One value too long sends the whole list as FULL, and slot 0's change travels with it.
    expect_update(e.send(kSig2, v), BQ_CMD_FULL, 24, 0x06);
    EXPECT_EQ(e.stored(24), v);  // replaced whole, not slot by slot
    expect_update(e.send(kSig2, v), BQ_CMD_HEART, 24, 0x00);
  }
  {  // more than 128 values: any change goes out as FULL
    Encoder e;
    auto v = numbered(129);
    ASSERT_EQ(e.send(kSig2, v).cmd, BQ_CMD_FULL);
    expect_update(e.send(kSig2, v), BQ_CMD_HEART, 24, 0x00);
    v[0] = "low";
    // 129 values exceed what a 16-byte mask can mark, so changes at either end go out as FULL.
    expect_update(e.send(kSig2, v), BQ_CMD_FULL, 24, 0x06);
    EXPECT_EQ(e.stored(24), v);
    v[128] = "high";
    expect_update(e.send(kSig2, v), BQ_CMD_FULL, 24, 0x06);
    EXPECT_EQ(e.stored(24), v);
  }
}

TEST(EncodeUpdate, TemplateIdsStopAtTheLargest) {
  Encoder e;
  // Indexing with operator[] creates device 7's entry before its first send.
  e.ctx.devices[7].next_tid = kMaxTemplateId - 1;
  EXPECT_EQ(e.send("a.{TS}||", {}).tid, kMaxTemplateId - 1);
  EXPECT_EQ(e.send("b.{TS}||", {}).tid, kMaxTemplateId);
  // At the maximum the counter stops advancing, and a new signature takes over the largest id;
  // find then returns the last one, "c".
  EXPECT_EQ(e.send("c.{TS}||", {}).tid, kMaxTemplateId);
  EXPECT_EQ(e.ctx.devices.at(7).next_tid, kMaxTemplateId);
  const Template *last = e.ctx.devices.at(7).find(kMaxTemplateId);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->sig, "c.{TS}||");
}

// Devices 1 and 2 share a context but not templates: device 1 stored {"a","b"} from owned strings,
// so the view list {"a","c"} is a DIFF there but a HEART for device 2.
TEST(EncodeUpdate, ViewsAndStringsAgreeAndDevicesAreSeparate) {
  FusionContext ctx;
  const std::vector<std::string> owned = {"a", "b"};
  const std::vector<std::string_view> views = {"a", "c"};
  EXPECT_EQ(encode_update(ctx, 1, false, kSig2, testing_support::value_views(owned)).cmd,
            BQ_CMD_FULL);
  EXPECT_EQ(encode_update(ctx, 2, false, kSig2, views).cmd, BQ_CMD_FULL);
  EXPECT_EQ(encode_update(ctx, 1, false, kSig2, views).cmd, BQ_CMD_DIFF);
  EXPECT_EQ(encode_update(ctx, 2, false, kSig2, views).cmd, BQ_CMD_HEART);
}

TEST(FusionUpdateBytes, RecordLayout) {
  FusionUpdate u{BQ_CMD_DIFF, 0x01020304, 0x02, std::string("\x01\x01z", 3)};
  // Command byte, four-byte big-endian template id, flags byte, four-byte big-endian payload
  // length, then the payload: 1+4+1+4+3 = 13 bytes.
  EXPECT_EQ(fusion_update_bytes(u), std::string("\xAA\x01\x02\x03\x04\x02\x00\x00\x00\x03"
                                                "\x01\x01z",
                                                13));
  // Template id 24 is 0x18; an empty payload leaves a zero length and 10 bytes in all.
  EXPECT_EQ(fusion_update_bytes({BQ_CMD_HEART, 24, 0, ""}),
            std::string("\x7F\x00\x00\x00\x18\x00\x00\x00\x00\x00", 10));
}

}  // namespace
}  // namespace nucore
