// The faster forms of the hot paths against their plain definitions: each
// must give the same result on every input, the awkward ones included.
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
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "brenvolquist_nucore.h"
#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/crc.hpp"
#include "common/same_bytes.hpp"
#include "common/siphash.hpp"
#include "common/utf8.hpp"
#include "compress/registry_blob.hpp"
#include "compress_records.hpp"
#include "frame/packet.hpp"
#include "fusion/receive.hpp"
#include "json/json_writer.hpp"
#include "line/compact_line.hpp"
#include "line/decompose.hpp"
#include "line/fact_json.hpp"
#include "request/decompress_request.hpp"
#include "request/run_request.hpp"

namespace nucore {
namespace {

using namespace test_records;

// ---- checksums: the closed per-byte forms against the bitwise definition ----

// The register after a first byte (CRC-8) or two (CRC-16) takes every value,
// since one step is a bijection of the register; the next byte then meets
// every register state.
TEST(FastForms, PacketCrcsMatchTheBitwiseFormInEveryRegisterState) {
  // Every two-byte message: the first byte drives the CRC-8 register through all 256 states, and
  // each of the 256 second bytes is then checked against each of those states, 65536 cases in all.
  for (unsigned first = 0; first < 256; ++first)
    for (unsigned byte = 0; byte < 256; ++byte) {
      const uint8_t two[2] = {static_cast<uint8_t>(first), static_cast<uint8_t>(byte)};
      ASSERT_EQ(packet_crc8(two), crc8_bitwise(two, 0x07, 0x00)) << first << " " << byte;
    }
  // For CRC-16 the first two bytes take all 65536 values, and so every register state. Only eight
  // chosen third bytes follow, which keeps this loop at 65536 × 8 = 524288 checks.
  for (unsigned first = 0; first < 65536; ++first)
    for (const unsigned byte : {0x00u, 0x01u, 0x10u, 0x21u, 0x5Au, 0x80u, 0xA5u, 0xFFu}) {
      // The high byte of first comes first, so the pair of bytes runs through every 16-bit value
      // once.
      const uint8_t three[3] = {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first),
                                static_cast<uint8_t>(byte)};
      ASSERT_EQ(packet_crc16(three), crc16_bitwise(three, 0x1021, 0xFFFF)) << first << " " << byte;
    }
}

// Whole 8-byte blocks go through carry-less multiplication where the
// processor has it: a block after a 16-byte prefix whose last two bytes take
// all 65536 values meets every register state.
TEST(FastForms, PacketCrcBlocksMatchTheBitwiseFormInEveryRegisterState) {
  // A fixed seed makes the random bytes, and so any failure, the same on every run.
  std::mt19937 rng(0x1021);
  // A 16-byte prefix, one more whole 8-byte block and a 3-byte tail. The lengths 16, 24 and 27
  // below therefore give the prefix alone, the prefix with one block after it, and a block
  // followed by a partial tail.
  uint8_t message[8 + 8 + 8 + 3];
  for (auto &b : message) b = static_cast<uint8_t>(rng());
  for (unsigned last = 0; last < 65536; ++last) {
    // Bytes 14 and 15 close the prefix. Setting them to all 65536 values brings the register
    // before the block at offset 16 into every state.
    message[14] = static_cast<uint8_t>(last >> 8);
    message[15] = static_cast<uint8_t>(last);
    // One byte of the following block changes on each pass, cycling through offsets 16 to 23, so
    // the block's own content varies as well.
    message[16 + last % 8] = static_cast<uint8_t>(rng());
    for (const size_t len : {size_t{16}, size_t{24}, sizeof message}) {
      const std::span<const uint8_t> m(message, len);
      ASSERT_EQ(packet_crc16(m), crc16_bitwise(m, 0x1021, 0xFFFF)) << last << " " << len;
      ASSERT_EQ(packet_crc8(m), crc8_bitwise(m, 0x07, 0x00)) << last << " " << len;
    }
  }
}

TEST(FastForms, PacketCrcsMatchTheBitwiseFormOnRandomPackets) {
  std::mt19937 rng(1021);
  // Every length from 0 to 600, the empty message included, so any split into whole blocks and a
  // shorter tail is met.
  for (size_t len = 0; len <= 600; ++len) {
    std::vector<uint8_t> bytes(len);
    for (auto &b : bytes) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(packet_crc8(bytes), crc8_bitwise(bytes, 0x07, 0x00)) << len;
    ASSERT_EQ(packet_crc16(bytes), crc16_bitwise(bytes, 0x1021, 0xFFFF)) << len;
  }
}

// ---- small codecs ----

TEST(FastForms, IntegerHashEqualsTheHashOfItsBytes) {
  std::mt19937_64 rng(13);
  for (int i = 0; i < 10000; ++i) {
    // Shifting right by a random count of 0 to 63 bits gives values of every bit length, small
    // ones included. The count stays below 64, so the shift is always defined.
    const uint64_t v = rng() >> (rng() % 64);
    uint8_t le[8];
    // The little-endian bytes of v, which the byte-wise hash must treat exactly as siphash13_u64
    // treats the integer.
    for (int k = 0; k < 8; ++k) le[k] = static_cast<uint8_t>(v >> (8 * k));
    ASSERT_EQ(siphash13_u64(process_hash_key(), v), siphash13(process_hash_key(), le)) << v;
  }
}

TEST(FastForms, Base62WriteMatchesRepeatedDivision) {
  // The plain definition: repeated division by 62, putting each remainder's digit in front. Zero
  // is handled first because the loop writes nothing for it.
  const auto reference = [](int64_t value) {
    if (value == 0) return std::string("0");
    // The magnitude is negated in unsigned arithmetic, so INT64_MIN gives 2^63 without the signed
    // overflow that negating it as int64_t would cause.
    uint64_t m =
        value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits;
    for (; m != 0; m /= 62) digits.insert(digits.begin(), kBase62Alphabet[m % 62]);
    return value < 0 ? "-" + digits : digits;
  };
  // Values where the digit count changes (61 and 62 need one and two digits, 3843 and 3844 are
  // 62^2 − 1 and 62^2), the 32-bit edge, and both int64_t extremes.
  std::vector<int64_t> values = {0,
                                 1,
                                 -1,
                                 61,
                                 62,
                                 -62,
                                 3843,
                                 3844,
                                 UINT32_MAX,
                                 int64_t{UINT32_MAX} + 1,
                                 std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min()};
  uint64_t power = 1;
  // Powers 62^0 to 62^10, each with its neighbours and their negatives. 62^10 is about 8.4e17 and
  // fits in int64_t. The last multiplication wraps in uint64_t, but its result is never used.
  for (int k = 0; k < 11; ++k, power *= 62)
    for (const int64_t d : {-1, 0, 1}) {
      const auto v = static_cast<int64_t>(power) + d;
      values.push_back(v);
      values.push_back(-v);
    }
  std::mt19937_64 rng(62);
  // Random bit lengths as above; values with the top bit set become negative through the cast.
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<int64_t>(rng() >> (rng() % 64)));
  for (const int64_t v : values) {
    char buf[kBase62MaxText];
    // base62_write returns the number of characters it wrote, which bounds the string built from
    // buf.
    ASSERT_EQ(std::string(buf, base62_write(v, buf)), reference(v)) << v;
  }
}

TEST(FastForms, Base64HeadDecodersAgreeWithTheFullDecoders) {
  std::mt19937 rng(64);
  // Characters valid in only one alphabet ('+' and '/' against '-' and '_'), padding, a '.', and
  // one non-ASCII byte.
  const std::string chars = "AZaz09+/-_=.\xc3";
  for (int i = 0; i < 20000; ++i) {
    // Lengths 0 to 13 give every remainder modulo 4.
    std::string text(rng() % 14, 'A');
    // Two in three characters come from a set valid in both alphabets, so many texts decode.
    for (auto &c : text) c = (rng() % 3 == 0) ? chars[rng() % chars.size()] : "QUJDRA"[rng() % 6];
    uint8_t head[6];
    const auto url = base64_url_decode(text);
    const auto url_head = base64_url_decode_head(text, head);
    ASSERT_EQ(url.has_value(), url_head.has_value()) << text;
    if (url) {
      // The head decoder returns the full decoded length, not the number of bytes it stored in
      // head.
      ASSERT_EQ(*url_head, url->size());
      // Only the first min(6, size) bytes are in head; for example, a 4-byte result compares 4
      // bytes.
      ASSERT_EQ(std::string(reinterpret_cast<char *>(head), std::min<size_t>(6, url->size())),
                url->substr(0, 6));
    }
    const auto std_full = base64_std_decode(text);
    const auto std_head = base64_std_decode_head(text, head);
    ASSERT_EQ(std_full.has_value(), std_head.has_value()) << text;
    // For the standard alphabet, only validity and length are compared; the head bytes are not
    // checked.
    if (std_full) {
      ASSERT_EQ(*std_head, std_full->size());
    }
  }
}

TEST(FastForms, ShortComparisonsAndUtf8ChecksAgreeWithThePlainOnes) {
  std::mt19937 rng(8);
  // The length 7 is given so the trailing NUL is kept. The set has a lone continuation byte, a
  // two-byte sequence, 0xFF and NUL, so the strings are a mix of valid and invalid UTF-8.
  const std::string alphabet = std::string("ab\x80\xc3\xa9\xff\x00", 7);
  for (int i = 0; i < 50000; ++i) {
    std::string a(rng() % 24, 'a');
    for (auto &c : a) c = alphabet[rng() % alphabet.size()];
    std::string b = a;
    // b is then equal to a, one bit away from it, or one byte longer, so same_bytes meets equal
    // strings, near misses and different lengths.
    if (!b.empty() && rng() % 2) b[rng() % b.size()] ^= static_cast<char>(1 << (rng() % 8));
    if (rng() % 8 == 0) b.push_back('a');
    ASSERT_EQ(same_bytes(a, b), a == b);
    ASSERT_EQ(is_valid_utf8(a), is_valid_utf8_full(a)) << i;
  }
}

// ---- packets ----

TEST(FastForms, AppendedPacketsEqualBuiltPackets) {
  std::mt19937 rng(5);
  // Eight-character texts, together with texts of other lengths, with a '.', or empty. Which of
  // them are accepted is left to build_packet, and append_packet must agree.
  const std::vector<std::string> ts_texts = {"AVPAx5ph",   "AAAAAAAA",     "____-___", "AVPAx5p",
                                             "AVPAx5phAA", "AVPAx5phAAA=", "AVP.x5ph", ""};
  for (int i = 0; i < 2000; ++i) {
    const auto cmd = static_cast<uint8_t>(rng());
    const uint32_t aid = static_cast<uint32_t>(rng());
    // Template ids from 0 to 299, on both sides of 255.
    const auto tid = static_cast<uint32_t>(rng() % 300);
    const std::string &ts = ts_texts[rng() % ts_texts.size()];
    std::string body(rng() % 40, 'x');
    for (auto &c : body) c = static_cast<char>(rng());
    const auto built = build_packet(cmd, aid, tid, ts, body);
    // The prefix checks that append_packet only adds to the buffer, and that on failure it leaves
    // the buffer exactly as it was.
    std::string appended = "prefix";
    const bool ok = append_packet(appended, cmd, aid, tid, ts, body);
    ASSERT_EQ(ok, built.has_value());
    ASSERT_EQ(appended, ok ? "prefix" + *built : "prefix");
  }
}

// ---- lines ----

// Lines made of the characters that steer the split.
std::string random_line(std::mt19937 &rng) {
  const std::string pieces[] = {"|",  ">", ":",    ";",    ".",   "a", "Temp", "o.C",
                                "3p", "",  "\x01", "{TS}", "&u4", "#", "@"};
  std::string line;
  // 0 to 23 pieces, and the empty piece also lets separators sit side by side.
  const size_t n = rng() % 24;
  for (size_t k = 0; k < n; ++k) line += pieces[rng() % std::size(pieces)];
  return line;
}

TEST(FastForms, DecomposeIntoMatchesDecompose) {
  std::mt19937 rng(4);
  // The view is reused, so decompose_line_into must overwrite every part of it. Anything left over
  // from an earlier line would show up in the comparisons below.
  DecomposedView view;  // reused, as the batch reuses it
  for (int i = 0; i < 50000; ++i) {
    const std::string line = random_line(rng);
    const auto plain = decompose_line(line);
    // Only success must match; after a failure the view's contents are not checked.
    ASSERT_EQ(decompose_line_into(line, view), plain.has_value()) << line;
    if (!plain) continue;
    ASSERT_EQ(view.ts_text, plain->ts_text) << line;
    ASSERT_EQ(view.sig, plain->sig) << line;
    // The view's values are copied into strings so they can be compared with the plain result.
    ASSERT_EQ(std::vector<std::string>(view.vals.begin(), view.vals.end()), plain->vals) << line;
  }
}

// A batch writes lines with a memo of the states, units and segment heads of
// the lines before, and takes their decomposition from the parts it wrote.
// Both must equal the plain writer and decompose_line, whatever the names and
// codes hold and however they repeat or change.
TEST(FastForms, MemoLinesAndTheirDecompositionEqualThePlainOnes) {
  // The unit and state codes hold the line's splitting characters ('|', '>', ':', '.'), and one
  // unit code is empty. The written lines must still decompose as the plain ones do.
  const RegistryFields fields{
      4,
      0,
      {{"Cel", "C"}, {"nm", "n|m"}, {"kw", ">k:"}, {"m", "m"}, {"x", ""}},
      {{"OK", "o"}, {"ON", "1"}, {"bad", "b|d"}, {"gt", "g>t"}, {"dot", "."}}};
  const std::string blob = registry_blob(fields);
  const auto compressor = read_registry_blob(as_bytes(blob));
  ASSERT_TRUE(compressor);

  // Ids with separators, an empty id, a valid two-byte UTF-8 id and an invalid byte.
  const std::vector<std::string> ids = {"1",    "node.7", "a|b",      "x>y", "s:1",
                                        "Temp", "",       "\xc3\xa9", "\xff"};
  // "ok" differs from "OK" only in case; several states are not in the table at all.
  const std::vector<std::string> states = {"OK", "ON", "ok", "bad", "gt", "dot", "", "w;x", "\xff"};
  const std::vector<std::string> units = {"Cel",
                                          "nm",
                                          "kW",
                                          "1500000000Hz",
                                          "m/s2",
                                          "unknown",
                                          "",
                                          "x",
                                          "1.5",
                                          "%RH",
                                          "\xc3\xa9"
                                          "C"};
  std::mt19937 rng(2016);
  // The memo, the view and the output buffer live across all lines, as in a batch.
  LineMemo memo;
  DecomposedView view;
  std::string raw;
  size_t known_count = 0;
  for (int i = 0; i < 20000; ++i) {
    // Mostly the same sensors as a few lines before, sometimes something else.
    const bool settled = rng() % 4 != 0;
    FactFields fact;
    fact.device_id = settled ? "1" : ids[rng() % ids.size()];
    fact.device_state = settled ? "ON" : states[rng() % states.size()];
    // i * 5000 plus a remainder below 5000 makes the timestamps strictly increasing.
    fact.timestamp = 1458031648545.0 + static_cast<double>(i * 5000 + rng() % 5000);
    const size_t sensors = settled ? 4 : rng() % 6;
    for (size_t k = 0; k < sensors; ++k) {
      SensorFields s;
      s.id = settled ? std::string(1, static_cast<char>('A' + k)) : ids[rng() % ids.size()];
      s.state = settled ? "OK" : states[rng() % states.size()];
      // Settled sensors use units 0, 2, 4 and 7: "Cel", "kW", "unknown" and "x".
      s.unit = settled ? units[std::array<size_t, 4>{0, 2, 4, 7}[k]] : units[rng() % units.size()];
      // Whole thousandths from -100.000 to 99.999.
      s.value = static_cast<double>(static_cast<int>(rng() % 200000) - 100000) / 1000.0;
      fact.sensors.push_back(s);
    }
    if (rng() % 10 == 0) fact.geohash = ids[rng() % ids.size()];
    if (rng() % 20 == 0) fact.url = "https://x>y|z";
    if (rng() % 20 == 0) fact.msg = "m:1";
    const std::string record = fact_record(fact);

    const auto plain = compress_fact(*compressor, as_bytes(record));
    // Output is appended after a "42;" prefix, which must survive unchanged on failure.
    raw = "42;";
    // known is set true before the call, so a false afterwards comes from the call itself.
    bool known = true;
    const bool ok = compress_fact_into(*compressor, as_bytes(record), raw, memo, view, known);
    ASSERT_EQ(ok, plain.has_value()) << i;
    if (!ok) {
      ASSERT_EQ(raw, "42;") << i;
      ASSERT_FALSE(known);
      continue;
    }
    ASSERT_EQ(raw, "42;" + *plain) << i;
    // When known is false the view was not filled from the written parts, so there is nothing to
    // compare.
    if (!known) continue;
    ++known_count;
    // The reference decomposes the whole buffer, prefix included, as the batch's view stands for
    // it.
    const auto reference = decompose_line(raw);
    ASSERT_TRUE(reference) << raw;
    ASSERT_EQ(view.ts_text, reference->ts_text) << raw;
    ASSERT_EQ(view.sig, reference->sig) << raw;
    ASSERT_EQ(std::vector<std::string>(view.vals.begin(), view.vals.end()), reference->vals) << raw;
  }
  // More than half of the 20000 lines must take the memo path.
  EXPECT_GT(known_count, 10000u);  // the usual lines take the fast path
}

// ---- the fact answer: one pass in key order against the sorted object ----

std::string random_fact_line(std::mt19937 &rng) {
  const auto pick = [&](std::initializer_list<const char *> options) {
    // Returns one of the listed texts at random, using one draw of the generator.
    return std::string(options.begin()[rng() % options.size()]);
  };
  std::string line;
  // Seven in eight lines start with a head: some of the usual device.state.timestamp shape, and
  // some with missing parts, quotes, backslashes or control bytes.
  if (rng() % 8 != 0)
    line += pick({"node1.ON.AVPAx5ph", "1.1.AVPAx5ph", "a.b", "nodot", "x.y.AAAAAAAA.z",
                  "q\"\\.s.AVP", ".", "\x01.\x1f.____-___"});
  const size_t pieces = rng() % 24;
  for (size_t k = 0; k < pieces; ++k) {
    line += pick({"|", "|", "|"});
    // Cases 0 to 2 are url, geohash and odd pieces; the other five cases in eight give sensor
    // pieces.
    switch (rng() % 8) {
      case 0:
        line += pick({"#aHR0cDovL3g", "#", "#_w", "#4oKs", "#bad!"});  // url texts, some invalid
        break;
      case 1:
        line += pick({"&u4pruydqqvj", "&", "&a\"b\\c\td"});
        break;
      case 2:
        line += pick({"", "x", "s:1", "s>1"});
        break;
      default: {
        // name>state.unit:value, where names, states and units may be empty, dotted or quoted.
        line += pick({"Temp", "L1", "", "a\"b", "\x02"}) + ">" +
                pick({"o.C", "OK.Cel", "o", ".n", "a.b.c", ""}) + ":";
        // Value texts include empty, a lone '-' and '!', next to long and signed ones.
        line += pick({"39sM", "0", "-8sc", "", "-", "zzzzzzzzzzzz", "aZl8N0y58M7", "-aZl8N0y58M7",
                      "1mxjW", "4c92", "!", "2Bi", "10", "-1"});
      }
    }
  }
  // One line in four ends with a message piece, some of them followed by more separators.
  if (rng() % 4 == 0) line += pick({"@bXNn", "@bXNn|", "@", "@bXNn@x", "@_w", "@bXNn||"});
  return line;
}

TEST(FastForms, FactAnswerEqualsTheSortedObject) {
  std::mt19937 rng(7);
  const std::string meta = R"({"base_cmd":127,"cmd":127})";
  for (int i = 0; i < 30000; ++i) {
    const std::string line = random_fact_line(rng);
    // The plain definition: the line's fact object with meta added under "__packet_meta__",
    // written out in key order.
    JsonObject reference = line_to_fact_json(line);
    reference.add_raw("__packet_meta__", meta);
    std::string fast = "prefix";
    append_fact_json(line, meta, fast);
    // The one-pass form appends after the prefix and must give the same bytes.
    ASSERT_EQ(fast, "prefix" + reference.write()) << line;
  }
}

TEST(FastForms, FactAnswerSortsTwentySensorsByKeyBytes) {
  // Twenty sensors give keys s1_ to s20_. In byte order s10_ to s19_ sort between s1_ and s2_, so
  // an order by sensor number would not match.
  std::string line = "d.s.AVPAx5ph";
  for (int k = 0; k < 20; ++k) line += "|t" + std::to_string(k) + ">o.C:" + std::to_string(k);
  JsonObject reference = line_to_fact_json(line);
  reference.add_raw("__packet_meta__", "{}");
  std::string fast;
  append_fact_json(line, "{}", fast);
  EXPECT_EQ(fast, reference.write());
}

// Sensor values k / 10000 are written from k's digits below 10^15 and by the
// general shortest-text writer above: both must give append_json_double's text.
TEST(FastForms, FactValuesEqualTheShortestDoubleText) {
  std::mt19937_64 rng(10000);
  // The edges 10^15 − 1 and 10^15 sit on either side of the switch between the two writers; the
  // last value is 2^62 − 1.
  std::vector<int64_t> values = {0,
                                 1,
                                 -1,
                                 5,
                                 10,
                                 10000,
                                 -10000,
                                 12345678,
                                 999'999'999'999'999,
                                 -999'999'999'999'999,
                                 1'000'000'000'000'000,
                                 4'611'686'018'427'387'903};
  for (int i = 0; i < 100000; ++i) {
    // The shift of 1 to 63 keeps the magnitude below 2^63, so negating it cannot overflow.
    const int64_t magnitude = static_cast<int64_t>(rng() >> (1 + rng() % 63));
    values.push_back(rng() % 2 ? magnitude : -magnitude);
  }
  for (const int64_t k : values) {
    // Three fixed characters plus at most 12 from base62_write (11 digits below 2^63, since 62^11
    // is larger, and a sign) fit in 16.
    char text[16];
    char *end = text;
    *end++ = 'x';
    *end++ = '>';
    *end++ = ':';
    end += base62_write(k, end);
    // One sensor "x" with an empty state and unit, under the head "a.b".
    const std::string line = "a.b|" + std::string(text, end);
    // Keys in byte order: "__packet_meta__" first, then id, s and the sensor keys.
    std::string expected =
        R"({"__packet_meta__":{},"id":"a","s":"b","s1_id":"x","s1_s":"","s1_u":"","s1_v":)";
    // k / 10000 as a double; for example, k = 12345 gives 1.2345.
    append_json_double(expected, static_cast<double>(k) / 10000.0);
    expected += "}";
    std::string fast;
    append_fact_json(line, "{}", fast);
    ASSERT_EQ(fast, expected) << k;
  }
}

// A received HEART or DIFF is answered from its template's plan and values,
// without the line, whenever the plan allows: the answer must be the fact of
// the rebuilt line.
TEST(FastForms, PlannedFactsEqualTheFactsOfRebuiltLines) {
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
      // One sensor piece in six is irregular: empty, geohash, url, without slots, or with three
      // slots.
      if (rng() % 6 == 0) {
        sig += pick({"", "&geo", "#url", "x", "a>b", "n>\x01:\x01:\x01", "{TS}>\x01:\x01"});
        slots += static_cast<size_t>(std::count(sig.end() - 8, sig.end(), '\x01'));
        continue;
      }
      sig += pick({"Temp", "L1", "", "a\"b", "#x", "&y", "t:1", "\xc3\xa9", "a.b"}) + ">\x01:\x01";
      // A regular sensor piece holds two value slots, each marked by \x01.
      slots += 2;
    }
    sig += "|";
    ValueList values;
    // One time in eight, one value more than the slots, so the counts do not match.
    const size_t n = rng() % 8 == 0 ? slots + 1 : slots;
    for (size_t j = 0; j < n; ++j) {
      // Fifteen in sixteen values are plain; the rest hold separators, quotes or invalid bytes.
      if (rng() % 16 != 0) {
        values.push_back(j % 2 == 0 ? pick({"o.C", "OK.Cel", "o", ".", "a.b.c", ""})
                                    : pick({"39sM", "0", "-8sc", "", "zzzzzzzzzzzz", "1.5"}));
      } else {
        values.push_back(pick({"x|y", "x@y", "x:y", "\"q\"", "\xff", "\x02"}));
      }
    }
    // rng() gives 32 bits, so ts_raw has at most 48. Eight six-bit characters encode bits 47 to 0,
    // and the same 48 bits are passed below.
    const uint64_t ts_raw = (uint64_t{rng()} << 16) ^ rng();

    FusionContext ctx;
    // Device 9 holds template 24 with this signature and these values, as a receiver would after a
    // FULL.
    ctx.devices[9].set_sig(24, sig).vals = values;
    std::string ts_text;
    for (size_t k = 0; k < 8; ++k)
      ts_text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
          [(ts_raw >> (6 * (7 - k))) & 63];
    std::string line;
    // The reference rebuilds the line through the receiver's HEART path with an empty body.
    const bool rebuilt = fusion_receive_apply_into(ctx, 9, kCmdHeart, 24, ts_text, "", line);

    std::vector<std::string_view> views(values.begin(), values.end());
    std::string fast = "prefix";
    // When the plan cannot answer, nothing may be appended.
    if (!append_planned_fact(plan_fact(sig), views, ts_raw & 0xFFFFFFFFFFFFull, meta, fast)) {
      ASSERT_EQ(fast, "prefix");
      continue;
    }
    ++planned;
    // The plan may answer only where the rebuild also succeeds.
    ASSERT_TRUE(rebuilt) << sig;
    std::string expected = "prefix";
    // If the rebuilt line is not valid UTF-8, the reference is the fact of an empty view.
    append_fact_json(is_valid_utf8(line) ? std::string_view(line) : std::string_view(), meta,
                     expected);
    ASSERT_EQ(fast, expected) << line;
  }
  EXPECT_GT(planned, 1500u);  // enough of the usual shape to compare
}

// Room-climate readings as compact lines "<node>.1.<ts>|Temp>o.C:<v>|..."
// with values in units of 1/10000: the real data set when it is there
// (NUCORE_DATA_DIR, or shared/data beside the repository), else the small
// sample of the command-line tests.
std::vector<std::pair<uint32_t, std::string>> room_climate_lines() {
  // NUCORE_DATA_DIR, if set, takes the place of the directory beside the repository.
  const char *dir = std::getenv("NUCORE_DATA_DIR");
  const std::string data = dir != nullptr ? dir : NUCORE_SOURCE_DIR "/../shared/data";
  std::ifstream in(data + "/room_climate_location_A_m01-21.csv");
  // If the large data set cannot be opened, the sample file is used.
  if (!in) in.open(NUCORE_SOURCE_DIR "/tests/cli/data/room_climate_sample.csv");
  std::string row;
  // The header row gives the column names; row is reused for each cell.
  std::getline(in, row);
  std::vector<std::string> names;
  for (std::stringstream cells(row); std::getline(cells, row, ',');) names.push_back(row);
  // Index of the named column, or names.size() if it is missing.
  const auto column = [&](std::string_view name) {
    return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  const size_t abs_t = column("AbsT"), nid = column("NID");
  const std::pair<const char *, size_t> sensors[] = {{"Temp>o.C:", column("Temp")},
                                                     {"RelH>o.P:", column("RelH")},
                                                     {"L1>o.L:", column("L1")},
                                                     {"L2>o.L:", column("L2")}};
  std::vector<std::pair<uint32_t, std::string>> lines;
  while (std::getline(in, row)) {
    std::vector<std::string> cells;
    for (std::stringstream s(row); std::getline(s, row, ',');) cells.push_back(row);
    // Rows whose cell count differs from the header are skipped.
    if (cells.size() != names.size()) continue;
    const uint64_t ms = std::stoull(cells[abs_t]);
    std::string line = cells[nid] + ".1.";
    // The milliseconds go into eight six-bit characters, most significant first.
    for (int k = 7; k >= 0; --k)
      line +=
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(ms >> (6 * k)) & 63];
    for (const auto &[head, at] : sensors) {
      char digits[16];
      // The reading is scaled by 10000, rounded and written as base-62. A sensor whose encoding
      // does not return 1 is left out of the line.
      if (bq_b62_encode_i64(std::llround(std::stod(cells[at]) * 10000), digits, sizeof digits) != 1)
        continue;
      line += '|';
      line += head;
      line += digits;
    }
    line += '|';
    // The node id doubles as the sender's aid.
    lines.emplace_back(static_cast<uint32_t>(std::stoul(cells[nid])), std::move(line));
  }
  return lines;
}

// Every answer of the receiver to the packets of real readings, byte for
// byte the plain definition: the line's fact object with the packet header
// under "__packet_meta__", gathered and sorted.
TEST(FastForms, ReceivedAnswersOfRealPacketsEqualThePlainObjects) {
  const auto lines = room_climate_lines();
  ASSERT_GE(lines.size(), 6u);
  size_t rebuilt = 0;
  for (const auto &[aid, line] : lines) {
    // The run request carries "aid;line" as raw input.
    const std::string run =
        R"({"ctx_id":4151,"raw_input":")" + std::to_string(aid) + ";" + line + "\"}";
    std::string packet(1024, '\0');
    // A positive result is the packet's length in bytes.
    const int32_t n = bq_fusion_run_json_v1(run.data(), run.size(),
                                            reinterpret_cast<uint8_t *>(packet.data()), 1024);
    ASSERT_GT(n, 0) << line;
    packet.resize(static_cast<size_t>(n));
    const auto read = read_packet(as_bytes(packet));
    ASSERT_TRUE(std::holds_alternative<ReadPacket>(read));
    const PacketHeader &h = std::get<ReadPacket>(read).header;
    // Counts packets that are not FULL, that is, answered from a template.
    if (h.base_cmd != kCmdFull) ++rebuilt;

    // The receiving side gets the packet in standard base64, under a different ctx_id from the
    // sending side.
    const std::string receive =
        R"({"ctx_id":4152,"packet_b64":")" + base64_std_encode(packet) + "\"}";
    std::string answer(1024, '\0');
    const int32_t m =
        bq_fusion_decompress_json_v1(receive.data(), receive.size(), answer.data(), answer.size());
    ASSERT_GT(m, 0) << line;
    answer.resize(static_cast<size_t>(m));

    // The header fields form the meta object, written out and nested raw in the fact.
    JsonObject meta;
    meta.add_uint("base_cmd", h.base_cmd);
    meta.add_uint("cmd", h.cmd);
    meta.add_bool("crc16_ok", h.crc16_ok);
    meta.add_bool("secure", h.secure);
    meta.add_uint("source_aid", h.source_aid);
    meta.add_uint("tid", h.tid);
    meta.add_uint("timestamp_raw", h.timestamp_raw);
    JsonObject fact = line_to_fact_json(line);
    fact.add_raw("__packet_meta__", meta.write());
    ASSERT_EQ(answer, fact.write()) << line;
  }
  // At least half the answers must come from non-FULL packets.
  EXPECT_GE(rebuilt, lines.size() / 2);  // most answers come from HEART and DIFF packets
}

// bq_compress_fact_v1 keeps a memo per thread for the compressor it used
// last: compressors used in turn, freed and created again, must each give
// their own lines.
TEST(FastForms, CompressMemoFollowsTheCompressorHandle) {
  // Two registries with different codes, so their lines differ, as the check after the loop
  // confirms.
  const RegistryFields registries[2] = {{2, 0, {{"Cel", "C"}}, {{"OK", "o"}}},
                                        {3, 0, {{"Cel", "K"}}, {{"OK", "k"}}}};
  FactFields fact;
  fact.sensors = {{"t", "OK", 21.5, "Cel"}, {"h", "OK", 40, "Cel"}, {"x", "bad", 1, "m/s"}};
  const std::string record = fact_record(fact);
  for (int round = 0; round < 3; ++round) {
    uint64_t handles[2];
    std::string expected[2];
    for (int k = 0; k < 2; ++k) {
      // (k + round) % 2 swaps which registry each handle gets from one round to the next.
      const std::string blob = registry_blob(registries[(k + round) % 2]);
      handles[k] = bq_compressor_create_v1(bytes_of(blob), blob.size());
      ASSERT_NE(handles[k], 0u);
      // The expected line comes from a compressor read straight from the same blob.
      expected[k] = *compress_fact(*read_registry_blob(as_bytes(blob)), as_bytes(record));
    }
    ASSERT_NE(expected[0], expected[1]);
    for (int i = 0; i < 6; ++i) {
      // Handles are used in the order 0, 1, 1, 0, 1, 1, so the thread's last-used compressor keeps
      // changing.
      const int k = i % 3 == 0 ? 0 : 1;
      char out[256];
      const int32_t n =
          bq_compress_fact_v1(handles[k], bytes_of(record), record.size(), out, sizeof out);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(out, static_cast<size_t>(n)), expected[k]) << round << " " << i;
    }
    // Every handle frees exactly once before the next round creates new ones.
    for (const uint64_t h : handles) ASSERT_EQ(bq_compressor_free_v1(h), 1);
  }
}

// The thread keeps the compressor it used last; freeing that handle, on this
// thread or another, must still make the next compression with it fail,
// while freeing another handle changes nothing for it.
TEST(FastForms, CompressCacheForgetsFreedHandles) {
  const std::string blob = registry_blob({2, 0, {{"Cel", "C"}}, {{"OK", "o"}}});
  FactFields fact;
  fact.sensors = {{"t", "OK", 21.5, "Cel"}};
  const std::string record = fact_record(fact);
  char out[256];
  const auto compress = [&](uint64_t h) {
    return bq_compress_fact_v1(h, bytes_of(record), record.size(), out, sizeof out);
  };
  const uint64_t kept = bq_compressor_create_v1(bytes_of(blob), blob.size());
  const uint64_t other = bq_compressor_create_v1(bytes_of(blob), blob.size());
  // This thread's last compressor is now kept.
  ASSERT_GT(compress(kept), 0);
  ASSERT_EQ(bq_compressor_free_v1(other), 1);
  EXPECT_GT(compress(kept), 0);  // another handle's removal: acquired again, still there
  ASSERT_EQ(bq_compressor_free_v1(kept), 1);
  // Freed while it is the thread's last compressor: the call must fail and return 0.
  EXPECT_EQ(compress(kept), 0);

  const uint64_t shared = bq_compressor_create_v1(bytes_of(blob), blob.size());
  ASSERT_GT(compress(shared), 0);
  // Freed on another thread, yet this thread's next call must still see it.
  std::thread([&] { ASSERT_EQ(bq_compressor_free_v1(shared), 1); }).join();
  EXPECT_EQ(compress(shared), 0);
}

// Requests in the compact form hosts send are read without the general
// JSON reader; the same request with a space after '{' goes the general way.
// Both must read alike, well formed or not.
TEST(FastForms, CompactRequestsReadLikeSpacedOnes) {
  std::mt19937 rng(99);
  const auto pick = [&](std::initializer_list<const char *> options) {
    return std::string(options.begin()[rng() % options.size()]);
  };
  const auto spaced = [](std::string json) {
    // The space after '{' steers the reader away from the compact form.
    if (!json.empty() && json.front() == '{') json.insert(1, " ");
    return json;
  };
  for (int i = 0; i < 20000; ++i) {
    // ids at and one past the uint64 maximum, with a leading zero, a fraction, an exponent, "-0",
    // empty, and trailing letters.
    const std::string ctx = pick({"0", "7001", "18446744073709551615", "18446744073709551616",
                                  "012", "1.5", "1e3", "-0", "", "99x"});
    // Texts with a space, an escaped quote, DEL, UTF-8, control byte 0x1f, and these bytes placed
    // inside a longer text.
    const std::string value =
        pick({"qgEAAAABGAFTSqRB8hIEM2FRMQRPSy5GVkRK", "", "a b", "a\\\"b", "\x7f", "\xc3\xa9",
              "\x1f", "1;1.1.AVN5dWLZ|Temp>o.C:Rks|", "qgEAAAABGAFTS\x7fqRB8hIEM2F",
              "qgEAAAABG\\AFTSqRB8hIEM2F", "qgEAAAABGAFT\xc3\xa9SqRB8hIEM",
              "qgEAAAABGAFTSqRB\x1f"
              "8hIEM2F"});
    // Tails that are well formed, spaced, followed by garbage, missing, or with extra members.
    const std::string tail = pick({"}", "}", " }", "} ", "}x", "", R"(,"registry_root":"/tmp/r"})",
                                   R"(,"registry_root":null})", R"(,"src_aid":3})"});
    const std::string packet_req =
        R"({"ctx_id":)" + ctx + R"(,"packet_b64":")" + value + "\"" + tail;
    const auto a = read_decompress_request(packet_req);
    const auto b = read_decompress_request(spaced(packet_req));
    ASSERT_EQ(a.has_value(), b.has_value()) << packet_req;
    // Fields are compared only when both reads succeed.
    if (a) {
      ASSERT_EQ(a->ctx_id, b->ctx_id);
      ASSERT_EQ(a->packet_b64, b->packet_b64);
      ASSERT_EQ(a->registry_root, b->registry_root);
    }
    const std::string run_req = R"({"ctx_id":)" + ctx + R"(,"raw_input":")" + value + "\"" + tail;
    const auto c = read_fusion_run_req(run_req);
    const auto d = read_fusion_run_req(spaced(run_req));
    ASSERT_EQ(c.has_value(), d.has_value()) << run_req;
    if (c) {
      ASSERT_EQ(c->ctx_id, d->ctx_id);
      ASSERT_EQ(c->raw_input, d->raw_input);
      ASSERT_EQ(c->registry_root, d->registry_root);
      ASSERT_EQ(c->src_aid, d->src_aid);
      ASSERT_EQ(c->strategy, d->strategy);
    }
  }
}

// A compressor keeps the registry's own spellings of small tables with their
// texts; a line must not depend on whether they are there.
TEST(FastForms, KnownRegistryNamesGiveTheLookedUpTexts) {
  // Names that differ in case or spacing, an empty name, a non-ASCII name and "nan", with one code
  // holding '|'.
  const RegistryFields fields{3,
                              0,
                              {{"KM", "K"},
                               {"km", "k2"},
                               {"1000W", "w"},
                               {"kW", "kw|"},
                               {"unknown", "u"},
                               {"", "e"},
                               {"m/s2", "v"},
                               {" Cel ", "C"},
                               {"\xc3\x84"
                                "b",
                                "x"},
                               {"nan", "N"}},
                              {{"OK", "o"}, {"ok", "0"}, {"Warn", "W"}, {"", "-"}}};
  const std::string blob = registry_blob(fields);
  const auto with_known = read_registry_blob(as_bytes(blob));
  ASSERT_TRUE(with_known);
  EXPECT_FALSE(with_known->known_units.empty());
  EXPECT_FALSE(with_known->known_states.empty());
  // A copy without the known texts must give the same line for every unit and state.
  Compressor plain = *with_known;
  plain.known_units.clear();
  plain.known_states.clear();

  std::vector<std::string> units, states;
  for (const auto &u : fields.units) units.push_back(u.name);
  for (const auto &st : fields.states) states.push_back(st.name);
  // Extra names that match table names only up to case, or are not in the table at all.
  units.insert(units.end(), {"Km", "kw", "1000w", "x", "Cel"});
  states.insert(states.end(), {"oK", "warn", "x"});
  for (const auto &unit : units)
    for (const auto &state : states) {
      FactFields fact;
      fact.device_state = state;
      fact.sensors = {{"a", state, 12.5, unit}, {"b", state, -3, unit}};
      const std::string record = fact_record(fact);
      const auto line = compress_fact(*with_known, as_bytes(record));
      ASSERT_TRUE(line);
      EXPECT_EQ(line, compress_fact(plain, as_bytes(record))) << unit << " " << state;
    }
}

// No known texts for a table of more names than are searched in order.
TEST(FastForms, LargeRegistriesKeepNoKnownTexts) {
  RegistryFields fields{0, 0, {}, {{"OK", "o"}}};
  // kMaxKnownTexts + 1 units, one more than the limit. This clears the unit list, while the single
  // state is still kept.
  for (size_t i = 0; i <= kMaxKnownTexts; ++i) {
    std::string name = "u";
    name += std::to_string(i);
    fields.units.push_back({name, "c"});
  }
  const std::string blob = registry_blob(fields);
  const auto c = read_registry_blob(as_bytes(blob));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->known_units.empty());
  EXPECT_EQ(c->known_states.size(), 1u);
}

}  // namespace
}  // namespace nucore
