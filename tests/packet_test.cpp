/*
 * Checks the packet framing layer against hand-built byte strings. The testing_support builders
 * and append_packet write packets, and read_packet and bq_parse_header_min read them back. Each
 * packet is a command byte, a route count r, r four-byte route ids, a one-byte tid and a six-byte
 * timestamp. The body, a CRC-8 of the body and a big-endian CRC-16 over everything before it
 * follow. reseal lets a test edit a packet and then restore valid checksums, so later checks look
 * only at the edited field.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>
#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "common/same_bytes.hpp"
#include "common/siphash.hpp"
#include "common/utf8.hpp"
#include "compress/registry_blob.hpp"
#include "compress_records.hpp"
#include "framed_packet.hpp"
#include "fusion/receive_packet.hpp"
#include "json/json_writer.hpp"
#include "line/compact_line.hpp"
#include "line/decompose.hpp"
#include "line/fact_json.hpp"
#include "request/decompress_request.hpp"
#include "request/run_request.hpp"

#include <array>
#include <string>
#include <variant>
#include <vector>

#include "brenvolquist_nucore.h"
#include "codec/crc.hpp"
#include "common/byte_reader.hpp"
#include "frame/packet.hpp"
#include "line/timestamp_text.hpp"

namespace nucore {
namespace {

// Each int is narrowed to one char, so values 0 to 255 map to the raw bytes written in the tests.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (const int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Recomputes both checksums of a packet with route count r after an edit.
void reseal(std::string &packet, size_t r) {
  // The header is 4*r+9 bytes and the tail is 3 checksum bytes, so the body has n-4r-12 bytes. For
  // the 16-byte HEART with r=1 it starts at 13 and is empty.
  const size_t n = packet.size();
  const auto body = std::string_view(packet).substr(4 * r + 9, n - 4 * r - 12);
  // The CRC-8 is written first because the CRC-16 also covers its byte.
  packet[n - 3] = static_cast<char>(packet_crc8(as_bytes(body)));
  const uint16_t crc = packet_crc16(as_bytes(std::string_view(packet).substr(0, n - 2)));
  // The CRC-16 is stored high byte first.
  packet[n - 2] = static_cast<char>(crc >> 8);
  packet[n - 1] = static_cast<char>(crc);
}

TEST(BuildPacket, WorkedPackets) {
  // The bytes are: command, route count 1, source 7, tid 0x18, the six timestamp bytes, CRC-8 0 of
  // the empty body, then the CRC-16.
  EXPECT_EQ(testing_support::build_packet(BQ_CMD_HEART, 7, 24, "AAAAAAAB", ""),
            bytes({0x7F, 0x01, 0, 0, 0, 7, 0x18, 0, 0, 0, 0, 0, 1, 0x00, 0xA6, 0x17}));
  // The five body bytes sit between the timestamp and the CRC-8 0x80, making the packet 21 bytes.
  EXPECT_EQ(testing_support::build_packet(BQ_CMD_DIFF, 7, 24, "AAAAAAAB",
                                          bytes({0x0A, 0x02, 'a', 'b', 0x00})),
            bytes({0xAA, 0x01, 0,    0,    0,    7,    0x18, 0,    0,    0,   0,
                   0,    1,    0x0A, 0x02, 0x61, 0x62, 0x00, 0x80, 0xD1, 0xEF}));
}

TEST(BuildPacket, TimestampTextAndTemplateIdLimits) {
  struct Case {
    const char *ts;
    uint32_t tid;
    bool frames;
  };
  // Each case gives the timestamp text, the tid and whether a packet should come out.
  const Case cases[] = {
      {"AAAAAAAB", 255, true},   // largest id a frame carries
      {"AAAAAAAB", 256, false},  // registered ids from 256 on cannot be framed
      {"AAAAAAA=", 24, false},   // no padding in the URL-safe flavour
      {"", 24, false},
      {"AAAAAAA", 24, false},      // 5 bytes
      {"AAAAAAAAA", 24, false},    // not a Base64 length
      {"AAAAAAAAAAB", 24, false},  // non-zero unused bits
      {"AAAAAA+B", 24, false},     // standard alphabet
      {"-_AAAAAB", 24, true},
      {"AAAAAAABAAAA", 24, true},  // 9 bytes: the first 6 are used
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ts);
    const auto packet = testing_support::build_packet(BQ_CMD_FULL, 1, c.tid, c.ts, "x");
    // ASSERT stops at the first wrong case, and SCOPED_TRACE names its timestamp text.
    ASSERT_EQ(packet.has_value(), c.frames);
  }
  // Bytes 7..12 are the timestamp for r=1. The trailing "AAAA" of a 9-byte decode is dropped.
  EXPECT_EQ(testing_support::build_packet(BQ_CMD_HEART, 1, 24, "AAAAAAABAAAA", "")->substr(7, 6),
            bytes({0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(testing_support::build_packet(BQ_CMD_HEART, 1, 24, "-_AAAAAB", "")->substr(7, 6),
            bytes({0xFB, 0xF0, 0, 0, 0, 1}));
}

TEST(ReadPacket, LengthsAndFields) {
  // Four bytes are refused as too short before the route count is used.
  EXPECT_EQ(read_packet(as_bytes("\x3F\x01\x00\x00")).error(), PacketError::kTooShort);
  const std::string heart =
      *testing_support::build_packet(BQ_CMD_HEART, 0x01020304, 200, "AYvP5Wh7", "");
  ASSERT_EQ(heart.size(), 16u);
  // One byte short of the 16 that r=1 with an empty body needs gives an incomplete header rather
  // than too short.
  EXPECT_EQ(read_packet(as_bytes(std::string_view(heart).substr(0, 15))).error(),
            PacketError::kIncompleteHeader);

  const auto read = (*read_packet(as_bytes(heart)));
  EXPECT_EQ(read.header.cmd, BQ_CMD_HEART);
  EXPECT_EQ(read.header.route_count, 1);
  EXPECT_EQ(read.header.source_aid, 0x01020304u);
  EXPECT_EQ(read.header.tid, 200u);
  EXPECT_EQ(read.header.timestamp_raw, 1700000000123u);
  EXPECT_TRUE(read.header.crc16_ok);
  EXPECT_TRUE(read.body.empty());
  std::string ts_text;
  append_timestamp_text(read.header.timestamp_raw, ts_text);
  EXPECT_EQ(ts_text, "AYvP5Wh7");

  std::string diff = *testing_support::build_packet(BQ_CMD_DIFF, 9, 24, "AYvP5Wh7", "\x01\x02zz");
  diff[0] = static_cast<char>(BQ_CMD_DIFF_SECURE);
  // Changing the command byte spoils the CRC-16, so the packet is resealed. The read then shows
  // only the secure flag and the normalized base command.
  reseal(diff, 1);
  const auto secure = (*read_packet(as_bytes(diff)));
  EXPECT_EQ(secure.header.base_cmd, BQ_CMD_DIFF);
  EXPECT_TRUE(secure.header.secure);
  EXPECT_EQ(secure.body, "\x01\x02zz");
}

TEST(ReadPacket, Crc16CoversEverythingButItself) {
  const std::string packet = *testing_support::build_packet(BQ_CMD_DIFF, 7, 24, "AAAAAAAB",
                                                            bytes({0x0A, 0x02, 'a', 'b', 0x00}));
  // i+2 < size leaves out the two CRC-16 bytes. Flipping any other byte, the CRC-8 included, must
  // clear crc16_ok.
  for (size_t i = 0; i + 2 < packet.size(); ++i) {
    if (i == 1) continue;  // the route count changes the layout
    std::string bad = packet;
    bad[i] = static_cast<char>(bad[i] ^ 0x40);
    const auto result = read_packet(as_bytes(bad));
    const auto *read = result ? &*result : nullptr;
    ASSERT_NE(read, nullptr) << i;
    EXPECT_FALSE(read->header.crc16_ok) << i;
  }
  // A wrong CRC-8 under a matching CRC-16 passes: the CRC-8 is not checked.
  std::string crc8_off = packet;
  // A 21-byte packet has its CRC-8 at 18 and the CRC-16 at 19..20, so the CRC-16 is recomputed
  // over bytes 0..18.
  crc8_off[packet.size() - 3] = static_cast<char>(crc8_off[packet.size() - 3] ^ 1);
  const uint16_t crc = packet_crc16(as_bytes(std::string_view(crc8_off).substr(0, 19)));
  crc8_off[19] = static_cast<char>(crc >> 8);
  crc8_off[20] = static_cast<char>(crc);
  EXPECT_TRUE((*read_packet(as_bytes(crc8_off))).header.crc16_ok);
}

TEST(ParseHeaderMin, RouteCounts) {
  struct Case {
    std::string packet;
    // The slots, as the cases show, are: command, base command, secure flag, route count, tid
    // offset, source, tid, timestamp, CRC-16 ok.
    std::array<uint64_t, 9> slots;
  };
  // r = 0: tid at byte 2, timestamp at 3..8, source 0.
  std::string r0 = bytes({0x7F, 0x00, 0x2A, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x00});
  // With r=0 the tid sits at byte 2 and the timestamp bytes 00 00 00 00 01 00 give 256. No route
  // entry exists, so the source slot reads 0.
  reseal(r0, 0);
  // r = 2: the source is the second entry (bytes 6..9), tid at byte 10.
  std::string r2 =
      bytes({0x40, 0x02, 0, 0, 0, 5, 0, 0, 0x01, 0x00, 0x1E, 0, 0, 0, 0, 0, 3, 0x00, 0x00, 0x00});
  reseal(r2, 2);
  // In r2, command 64 normalizes to 63 with the secure flag set. The last route entry, 00 00 01
  // 00, is the source 256.
  const Case cases[] = {
      {*testing_support::build_packet(BQ_CMD_HEART, 7, 24, "AAAAAAAB", ""),
       {127, 127, 0, 1, 6, 7, 24, 1, 1}},
      {r0, {127, 127, 0, 0, 2, 0, 42, 256, 1}},
      {r2, {64, 63, 1, 2, 10, 256, 30, 3, 1}},
  };
  for (const auto &c : cases) {
    // The array is zeroed so that every slot compared was written by the call.
    std::array<uint64_t, 9> out{};
    ASSERT_EQ(bq_parse_header_min(reinterpret_cast<const uint8_t *>(c.packet.data()),
                                  c.packet.size(), out.data(), out.size()),
              1);
    EXPECT_EQ(out, c.slots);
  }
}

TEST(ParseHeaderMin, RefusesWithoutWritingAndReportsCrcMismatch) {
  const std::string packet = *testing_support::build_packet(BQ_CMD_HEART, 7, 24, "AAAAAAAB", "");
  const auto *p = reinterpret_cast<const uint8_t *>(packet.data());
  std::array<uint64_t, 9> out;
  // Filling with 99 shows that a refused call writes no slot.
  out.fill(99);
  EXPECT_EQ(bq_parse_header_min(p, 15, out.data(), 9), 0);
  EXPECT_EQ(bq_parse_header_min(p, 4, out.data(), 9), 0);
  // An output of 8 slots is one short of the 9 required.
  EXPECT_EQ(bq_parse_header_min(p, packet.size(), out.data(), 8), 0);
  EXPECT_EQ(bq_parse_header_min(nullptr, packet.size(), out.data(), 9), 0);
  EXPECT_EQ(bq_parse_header_min(p, packet.size(), nullptr, 9), 0);
  for (const uint64_t v : out) EXPECT_EQ(v, 99u);
  // r = 0 needs 12 bytes.
  const std::string r0(12, '\0');
  EXPECT_EQ(bq_parse_header_min(reinterpret_cast<const uint8_t *>(r0.data()), 11, out.data(), 9),
            0);
  EXPECT_EQ(bq_parse_header_min(reinterpret_cast<const uint8_t *>(r0.data()), 12, out.data(), 9),
            1);

  for (size_t i = 0; i + 2 < packet.size(); ++i) {
    if (i == 1) continue;  // a larger route count makes the header incomplete
    std::string bad = packet;
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    ASSERT_EQ(bq_parse_header_min(reinterpret_cast<const uint8_t *>(bad.data()), bad.size(),
                                  out.data(), 9),
              1);
    // Slot 8 is the CRC-16 result: the parse still succeeds, but it reports the mismatch.
    EXPECT_EQ(out[8], 0u) << i;
  }
}

TEST(CommandHelpers, AllCodes) {
  for (int c = 0; c < 256; ++c) {
    const auto cmd = static_cast<uint8_t>(c);
    // The six data codes come in pairs: the base code and its secure variant, one higher.
    const bool data = c == 63 || c == 64 || c == 127 || c == 128 || c == 170 || c == 171;
    EXPECT_EQ(bq_cmd_is_data(cmd), data ? 1 : 0) << c;
    // Normalizing maps a secure code to its base and leaves every other code as it is, the
    // non-data codes included.
    const int normal = (c == 64 || c == 128 || c == 171) ? c - 1 : c;
    EXPECT_EQ(bq_cmd_normalize_data(cmd), normal) << c;
    // The secure variant maps only a base data code up by one.
    const int secure = (c == 63 || c == 127 || c == 170) ? c + 1 : c;
    EXPECT_EQ(bq_cmd_secure_variant(cmd), secure) << c;
  }
}

TEST(Packet, AppendedPacketsEqualHandFramedPackets) {
  std::mt19937 rng(5);
  const std::vector<std::string> ts_texts = {"AVPAx5ph",   "AAAAAAAA",     "____-___", "AVPAx5p",
                                             "AVPAx5phAA", "AVPAx5phAAA=", "AVP.x5ph", ""};
  // The fixed seed keeps the 2000 random packets the same from run to run.
  for (int i = 0; i < 2000; ++i) {
    const auto cmd = static_cast<uint8_t>(rng());
    const uint32_t aid = static_cast<uint32_t>(rng());
    const auto tid = static_cast<uint32_t>(rng() % 300);
    const std::string &ts = ts_texts[rng() % ts_texts.size()];
    std::string body(rng() % 40, 'x');
    for (auto &c : body) c = static_cast<char>(rng());
    // When the timestamp text does not parse, a random tick count is used instead, so invalid
    // texts still exercise framing.
    const uint64_t ticks = read_timestamp_text(ts).value_or(rng());
    std::string appended = "prefix";
    const bool ok = append_packet(appended, cmd, aid, tid, ticks, body).ok();
    // append_packet succeeds exactly when the tid fits in one byte.
    ASSERT_EQ(ok, tid <= 255);
    const uint32_t route[] = {aid};
    // A failed append must leave "prefix" untouched, and a successful one must append the
    // hand-framed bytes after it.
    ASSERT_EQ(appended, ok ? "prefix" + testing_support::framed_packet(
                                            cmd, route, static_cast<uint8_t>(tid), ticks, body)
                           : "prefix");
  }
}

}  // namespace
}  // namespace nucore
