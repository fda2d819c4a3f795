// The faster forms of the hot paths against their plain definitions: each
// must give the same result on every input, the awkward ones included.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/crc.hpp"
#include "codec/same_bytes.hpp"
#include "codec/siphash.hpp"
#include "codec/utf8.hpp"
#include "compress/compact_line.hpp"
#include "compress/registry_blob.hpp"
#include "compress_records.hpp"
#include "fusion/packet.hpp"
#include "line/decompose.hpp"

namespace nucore {
namespace {

using namespace test_records;

// ---- checksums: the closed per-byte forms against the bitwise definition ----

// The register after a first byte (CRC-8) or two (CRC-16) takes every value,
// since one step is a bijection of the register; the next byte then meets
// every register state.
TEST(FastForms, PacketCrcsMatchTheBitwiseFormInEveryRegisterState) {
  for (unsigned first = 0; first < 256; ++first)
    for (unsigned byte = 0; byte < 256; ++byte) {
      const uint8_t two[2] = {static_cast<uint8_t>(first), static_cast<uint8_t>(byte)};
      ASSERT_EQ(packet_crc8(two), crc8_bitwise(two, 0x07, 0x00)) << first << " " << byte;
    }
  for (unsigned first = 0; first < 65536; ++first)
    for (const unsigned byte : {0x00u, 0x01u, 0x10u, 0x21u, 0x5Au, 0x80u, 0xA5u, 0xFFu}) {
      const uint8_t three[3] = {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first),
                                static_cast<uint8_t>(byte)};
      ASSERT_EQ(packet_crc16(three), crc16_bitwise(three, 0x1021, 0xFFFF)) << first << " " << byte;
    }
}

TEST(FastForms, PacketCrcsMatchTheBitwiseFormOnRandomPackets) {
  std::mt19937 rng(1021);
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
    const uint64_t v = rng() >> (rng() % 64);
    uint8_t le[8];
    for (int k = 0; k < 8; ++k) le[k] = static_cast<uint8_t>(v >> (8 * k));
    ASSERT_EQ(siphash13_u64(process_hash_key(), v), siphash13(process_hash_key(), le)) << v;
  }
}

TEST(FastForms, Base62WriteMatchesRepeatedDivision) {
  const auto reference = [](int64_t value) {
    if (value == 0) return std::string("0");
    uint64_t m = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits;
    for (; m != 0; m /= 62) digits.insert(digits.begin(), kBase62Alphabet[m % 62]);
    return value < 0 ? "-" + digits : digits;
  };
  std::vector<int64_t> values = {0, 1, -1, 61, 62, -62, 3843, 3844, UINT32_MAX, int64_t{UINT32_MAX} + 1,
                                 std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min()};
  uint64_t power = 1;
  for (int k = 0; k < 11; ++k, power *= 62)
    for (const int64_t d : {-1, 0, 1}) {
      const auto v = static_cast<int64_t>(power) + d;
      values.push_back(v);
      values.push_back(-v);
    }
  std::mt19937_64 rng(62);
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<int64_t>(rng() >> (rng() % 64)));
  for (const int64_t v : values) {
    char buf[kBase62MaxText];
    ASSERT_EQ(std::string(buf, base62_write(v, buf)), reference(v)) << v;
  }
}

TEST(FastForms, Base64HeadDecodersAgreeWithTheFullDecoders) {
  std::mt19937 rng(64);
  const std::string chars = "AZaz09+/-_=.\xc3";
  for (int i = 0; i < 20000; ++i) {
    std::string text(rng() % 14, 'A');
    for (auto &c : text) c = (rng() % 3 == 0) ? chars[rng() % chars.size()] : "QUJDRA"[rng() % 6];
    uint8_t head[6];
    const auto url = base64_url_decode(text);
    const auto url_head = base64_url_decode_head(text, head);
    ASSERT_EQ(url.has_value(), url_head.has_value()) << text;
    if (url) {
      ASSERT_EQ(*url_head, url->size());
      ASSERT_EQ(std::string(reinterpret_cast<char *>(head), std::min<size_t>(6, url->size())),
                url->substr(0, 6));
    }
    const auto std_full = base64_std_decode(text);
    const auto std_head = base64_std_decode_head(text, head);
    ASSERT_EQ(std_full.has_value(), std_head.has_value()) << text;
    if (std_full) {
      ASSERT_EQ(*std_head, std_full->size());
    }
  }
}

TEST(FastForms, ShortComparisonsAndUtf8ChecksAgreeWithThePlainOnes) {
  std::mt19937 rng(8);
  const std::string alphabet = std::string("ab\x80\xc3\xa9\xff\x00", 7);
  for (int i = 0; i < 50000; ++i) {
    std::string a(rng() % 24, 'a');
    for (auto &c : a) c = alphabet[rng() % alphabet.size()];
    std::string b = a;
    if (!b.empty() && rng() % 2) b[rng() % b.size()] ^= static_cast<char>(1 << (rng() % 8));
    if (rng() % 8 == 0) b.push_back('a');
    ASSERT_EQ(same_bytes(a, b), a == b);
    ASSERT_EQ(is_valid_utf8(a), is_valid_utf8_full(a)) << i;
  }
}

// ---- packets ----

TEST(FastForms, AppendedPacketsEqualBuiltPackets) {
  std::mt19937 rng(5);
  const std::vector<std::string> ts_texts = {"AVPAx5ph", "AAAAAAAA", "____-___", "AVPAx5p",
                                             "AVPAx5phAA", "AVPAx5phAAA=", "AVP.x5ph", ""};
  for (int i = 0; i < 2000; ++i) {
    const auto cmd = static_cast<uint8_t>(rng());
    const uint32_t aid = static_cast<uint32_t>(rng());
    const auto tid = static_cast<uint32_t>(rng() % 300);
    const std::string &ts = ts_texts[rng() % ts_texts.size()];
    std::string body(rng() % 40, 'x');
    for (auto &c : body) c = static_cast<char>(rng());
    const auto built = build_packet(cmd, aid, tid, ts, body);
    std::string appended = "prefix";
    const bool ok = append_packet(appended, cmd, aid, tid, ts, body);
    ASSERT_EQ(ok, built.has_value());
    ASSERT_EQ(appended, ok ? "prefix" + *built : "prefix");
  }
}

// ---- lines ----

// Lines made of the characters that steer the split.
std::string random_line(std::mt19937 &rng) {
  const std::string pieces[] = {"|", ">", ":", ";", ".", "a", "Temp", "o.C", "3p", "", "\x01", "{TS}",
                                "&u4", "#", "@"};
  std::string line;
  const size_t n = rng() % 24;
  for (size_t k = 0; k < n; ++k) line += pieces[rng() % std::size(pieces)];
  return line;
}

TEST(FastForms, DecomposeIntoMatchesDecompose) {
  std::mt19937 rng(4);
  DecomposedView view;  // reused, as the batch reuses it
  for (int i = 0; i < 50000; ++i) {
    const std::string line = random_line(rng);
    const auto plain = decompose_line(line);
    ASSERT_EQ(decompose_line_into(line, view), plain.has_value()) << line;
    if (!plain) continue;
    ASSERT_EQ(view.ts_text, plain->ts_text) << line;
    ASSERT_EQ(view.sig, plain->sig) << line;
    ASSERT_EQ(std::vector<std::string>(view.vals.begin(), view.vals.end()), plain->vals) << line;
  }
}

// A batch writes lines with a memo of the states, units and segment heads of
// the lines before, and takes their decomposition from the parts it wrote.
// Both must equal the plain writer and decompose_line, whatever the names and
// codes hold and however they repeat or change.
TEST(FastForms, MemoLinesAndTheirDecompositionEqualThePlainOnes) {
  const RegistrySpec spec{4,
                          0,
                          {{"Cel", "C"}, {"nm", "n|m"}, {"kw", ">k:"}, {"m", "m"}, {"x", ""}},
                          {{"OK", "o"}, {"ON", "1"}, {"bad", "b|d"}, {"gt", "g>t"}, {"dot", "."}}};
  const std::string blob = registry_blob(spec);
  const auto compressor = read_registry_blob(as_bytes(blob));
  ASSERT_TRUE(compressor);

  const std::vector<std::string> ids = {"1", "node.7", "a|b", "x>y", "s:1", "Temp", "", "\xc3\xa9",
                                        "\xff"};
  const std::vector<std::string> states = {"OK", "ON", "ok", "bad", "gt", "dot", "", "w;x", "\xff"};
  const std::vector<std::string> units = {"Cel", "nm", "kW", "1500000000Hz", "m/s2", "unknown", "",
                                          "x", "1.5", "%RH", "\xc3\xa9" "C"};
  std::mt19937 rng(2016);
  LineMemo memo;
  DecomposedView view;
  std::string raw;
  size_t known_count = 0;
  for (int i = 0; i < 20000; ++i) {
    // Mostly the same sensors as a few lines before, sometimes something else.
    const bool settled = rng() % 4 != 0;
    FactSpec fact;
    fact.device_id = settled ? "1" : ids[rng() % ids.size()];
    fact.device_state = settled ? "ON" : states[rng() % states.size()];
    fact.timestamp = 1458031648545.0 + static_cast<double>(i * 5000 + rng() % 5000);
    const size_t sensors = settled ? 4 : rng() % 6;
    for (size_t k = 0; k < sensors; ++k) {
      SensorSpec s;
      s.id = settled ? std::string(1, static_cast<char>('A' + k)) : ids[rng() % ids.size()];
      s.state = settled ? "OK" : states[rng() % states.size()];
      s.unit = settled ? units[std::array<size_t, 4>{0, 2, 4, 7}[k]] : units[rng() % units.size()];
      s.value = static_cast<double>(static_cast<int>(rng() % 200000) - 100000) / 1000.0;
      fact.sensors.push_back(s);
    }
    if (rng() % 10 == 0) fact.geohash = ids[rng() % ids.size()];
    if (rng() % 20 == 0) fact.url = "https://x>y|z";
    if (rng() % 20 == 0) fact.msg = "m:1";
    const std::string record = fact_record(fact);

    const auto plain = compress_fact(*compressor, as_bytes(record));
    raw = "42;";
    bool known = true;
    const bool ok = compress_fact_into(*compressor, as_bytes(record), raw, memo, view, known);
    ASSERT_EQ(ok, plain.has_value()) << i;
    if (!ok) {
      ASSERT_EQ(raw, "42;") << i;
      ASSERT_FALSE(known);
      continue;
    }
    ASSERT_EQ(raw, "42;" + *plain) << i;
    if (!known) continue;
    ++known_count;
    const auto reference = decompose_line(raw);
    ASSERT_TRUE(reference) << raw;
    ASSERT_EQ(view.ts_text, reference->ts_text) << raw;
    ASSERT_EQ(view.sig, reference->sig) << raw;
    ASSERT_EQ(std::vector<std::string>(view.vals.begin(), view.vals.end()), reference->vals)
        << raw;
  }
  EXPECT_GT(known_count, 10000u);  // the usual lines take the fast path
}

}  // namespace
}  // namespace nucore
