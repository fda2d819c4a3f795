/*
 * Unit tests for the low-level codecs: signed base62 through the C export and through
 * base62_write, CRC-8 and CRC-16, strict standard and URL-safe base64 with their head and run
 * decoders, UTF-8 validation, and the short-text compare and copy helpers. Most fast paths are
 * checked against a plain reference form (bitwise CRCs, repeated division, the full decoders,
 * std::string equality, a second validator) over fixed and seeded random inputs, so any failure
 * repeats on the next run. Guard bytes such as '#' and 0xA5 fill the output buffers, so a write
 * outside the expected range shows up as a mismatch.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>
#include "common/same_bytes.hpp"
#include "common/siphash.hpp"
#include "common/text_appender.hpp"
#include "compress/registry_blob.hpp"
#include "compress_records.hpp"
#include "frame/packet.hpp"
#include "fusion/receive_packet.hpp"
#include "json/json_writer.hpp"
#include "line/compact_line.hpp"
#include "line/decompose.hpp"
#include "line/fact_json.hpp"
#include "request/decompress_request.hpp"
#include "request/run_request.hpp"

#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "brenvolquist_nucore.h"
#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/crc.hpp"
#include "common/utf8.hpp"

#ifdef NUCORE_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace nucore {
namespace {

// Fills the buffer with '#' first, so a call that claims success but leaves bytes unwritten or
// unterminated gives visibly wrong text. The result "<fail>" marks a return other than 1, which
// the export uses for failure.
std::string b62(int64_t v, size_t capacity = 16) {
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  if (bq_b62_encode_i64(v, buf, capacity) != 1) return "<fail>";
  return buf;
}

// The cases show the digit order 0-9, a-z, A-Z: 61 is "Z" and "00a" decodes to 10. As a worked
// value, 10000 = 2·3844 + 37·62 + 18, which gives "2Bi".
TEST(Base62, EncodesWorkedValues) {
  const std::pair<int64_t, const char *> cases[] = {
      {0, "0"},
      {61, "Z"},
      {62, "10"},
      {3843, "ZZ"},
      {3844, "100"},
      {10000, "2Bi"},
      {-1, "-1"},
      {-10000, "-2Bi"},
      {std::numeric_limits<int64_t>::max(), "aZl8N0y58M7"},
      {std::numeric_limits<int64_t>::min(), "-aZl8N0y58M8"},
  };
  for (const auto &[value, text] : cases) EXPECT_EQ(b62(value), text) << value;
}

// int64 max takes 11 digits and min takes 12 characters with its '-', so with the NUL they need 12
// and 13 bytes. One byte too few must fail before anything is written, as the '#' checks show.
TEST(Base62, EncoderNeedsRoomForTheNul) {
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(bq_b62_encode_i64(0, buf, 1), 0);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(bq_b62_encode_i64(0, buf, 2), 1);
  EXPECT_EQ(std::string(buf), "0");
  EXPECT_EQ(bq_b62_encode_i64(0, nullptr, 16), 0);
  EXPECT_EQ(bq_b62_encode_i64(std::numeric_limits<int64_t>::max(), buf, 12), 1);
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(bq_b62_encode_i64(std::numeric_limits<int64_t>::min(), buf, 12), 0);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(bq_b62_encode_i64(std::numeric_limits<int64_t>::min(), buf, 13), 1);
}

TEST(Base62, DecodesAndRejects) {
  struct Case {
    const char *text;
    int64_t value;
    int32_t ok;
  };
  const Case cases[] = {
      {"", 0, 0},          {"-", 0, 0},
      {"-0", 0, 1},        {"00a", 10, 1},
      {"+1", 0, 0},        {"1-", 0, 0},
      {"1.5", 0, 0},       {"--1", 0, 0},
      {" 1", 0, 0},        {"2Bi", 10000, 1},
      {"-2Bi", -10000, 1}, {"aZl8N0y58M8", std::numeric_limits<int64_t>::min(), 1},
  };
  for (const auto &c : cases) {
    // Starts ok at 7, a value the decoder never returns, so each case proves that ok is written on
    // every path, failure included.
    int32_t ok = 7;
    EXPECT_EQ(bq_b62_decode_i64(c.text, &ok), c.value) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  // Twelve 'z' give the low 64 bits of the true value.
  uint64_t expected = 0;
  // 'z' is digit 35, so the expected value is built the way the decoder accumulates it in unsigned
  // 64-bit arithmetic. Since 62^12 is larger than 2^64 the product wraps, and the decoder still
  // reports success.
  for (int i = 0; i < 12; ++i) expected = expected * 62 + 35;
  int32_t ok = 0;
  EXPECT_EQ(static_cast<uint64_t>(bq_b62_decode_i64("zzzzzzzzzzzz", &ok)), expected);
  EXPECT_EQ(ok, 1);
  // A null ok pointer is allowed and only skips the report. A null text returns 0 and sets ok to
  // 0.
  EXPECT_EQ(bq_b62_decode_i64("Z", nullptr), 61);
  EXPECT_EQ(bq_b62_decode_i64(nullptr, &ok), 0);
  EXPECT_EQ(ok, 0);
}

TEST(Base62, RoundTripsEveryMagnitude) {
  std::mt19937_64 rng(62);
  std::vector<int64_t> values = {0, 1, -1, std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min()};
  // Shifting a random word right by a random amount spreads the values over every bit length
  // instead of crowding them near 2^63. The 13-byte buffer below fits the longest text, int64 min.
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<int64_t>(rng() >> (rng() % 64)));
  for (int64_t v : values) {
    char buf[13];
    ASSERT_EQ(bq_b62_encode_i64(v, buf, sizeof buf), 1);
    int32_t ok = 0;
    ASSERT_EQ(bq_b62_decode_i64(buf, &ok), v);
    ASSERT_EQ(ok, 1);
  }
}

// Checks the CRCs on the usual nine-byte check string and on "abc" with the given polynomial and
// initial value, then checks packet_crc8 and packet_crc16, which fix those parameters to 0x07/0x00
// and 0x1021/0xFFFF.
TEST(Crc, CatalogueCheckValues) {
  const auto *check = reinterpret_cast<const uint8_t *>("123456789");
  const auto *abc = reinterpret_cast<const uint8_t *>("abc");
  EXPECT_EQ(bq_crc8(check, 9, 0x07, 0x00), 0xF4);
  EXPECT_EQ(bq_crc16_ccitt_pub(check, 9, 0x1021, 0xFFFF), 0x29B1);
  EXPECT_EQ(bq_crc16_ccitt_pub(check, 9, 0x1021, 0x0000), 0x31C3);
  EXPECT_EQ(bq_crc8(abc, 3, 0x07, 0x00), 0x5F);
  EXPECT_EQ(bq_crc16_ccitt_pub(abc, 3, 0x1021, 0xFFFF), 0x514A);
  // Empty or null input returns the initial value.
  EXPECT_EQ(bq_crc8(nullptr, 5, 0x07, 0x5A), 0x5A);
  EXPECT_EQ(bq_crc8(check, 0, 0x07, 0x00), 0x00);
  EXPECT_EQ(bq_crc16_ccitt_pub(nullptr, 9, 0x1021, 0xFFFF), 0xFFFF);
  EXPECT_EQ(packet_crc8({}), 0x00);
  EXPECT_EQ(packet_crc16({check, 9}), 0x29B1);
}

// The standard flavour requires padding to a multiple of four, and it refuses URL-safe characters,
// whitespace, padding in the middle or past what is needed, and unused low bits that are not zero.
// For example, 'h' in "Zh==" leaves bits set that one output byte cannot carry.
TEST(Base64, StandardFlavourIsStrict) {
  EXPECT_EQ(base64_std_encode(""), "");
  EXPECT_EQ(base64_std_encode("f"), "Zg==");
  EXPECT_EQ(base64_std_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_std_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_std_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64_std_decode("Zm9vYg==").value(), "foob");
  EXPECT_EQ(base64_std_decode("").value(), "");
  EXPECT_EQ(base64_std_decode("+/8=").value(), "\xfb\xff");
  // The last entry joins "Zm9vYg==" and "=" into one string, a valid text with one padding
  // character too many.
  for (const char *bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm8", "-_8=", "Zm9v\n", " Zm9v",
                          "Zg==Zg==", "Z===", "====", "Zm=v",
                          "Zm9vYg=="
                          "="}) {
    EXPECT_FALSE(base64_std_decode(bad).has_value()) << bad;
  }
}

// The URL flavour is the reverse of the standard one: it must be unpadded and must use '-' and
// '_'. A length of 1 mod 4 ("A", "AAAAA") can never be complete, and "Zh" fails on its non-zero
// trailing bits.
TEST(Base64, UrlFlavourIsStrict) {
  EXPECT_EQ(base64_url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64_url_encode(std::string("\0\0\0\0\0\x01", 6)), "AAAAAAAB");
  EXPECT_EQ(base64_url_decode("AAAAAAAB").value(), std::string("\0\0\0\0\0\x01", 6));
  EXPECT_EQ(base64_url_decode("-_8").value(), "\xfb\xff");
  EXPECT_EQ(base64_url_decode("").value(), "");
  for (const char *bad : {"Zg==", "+/8", "A", "AAAAA", "Zh", "Zm9", "AA AA"}) {
    EXPECT_FALSE(base64_url_decode(bad).has_value()) << bad;
  }
}

// Lengths from 0 to 39 cover all three remainders mod 3, so every padding case goes both ways
// through both flavours.
TEST(Base64, RoundTripsRandomBytes) {
  std::mt19937 rng(64);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(rng() % 40, '\0');
    for (char &c : bytes) c = static_cast<char>(rng());
    EXPECT_EQ(base64_std_decode(base64_std_encode(bytes)).value(), bytes);
    EXPECT_EQ(base64_url_decode(base64_url_encode(bytes)).value(), bytes);
  }
}

// Each case gives a text and whether it is valid. The ASCII string is longer than eight bytes to
// go through the fast path, and the embedded NUL case checks that a zero byte counts as valid
// ASCII rather than an end of text.
TEST(Utf8, AcceptsAndRejects) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii text longer than eight", true},
      {"\xc2\xb0"
       "C",
       true},                       // degree sign
      {"\xe2\x82\xac", true},       // euro sign
      {"\xf0\x9f\x98\x80", true},   // emoji
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},
      {"abcdefgh\xc2", false},  // truncated after the fast path
      {"\xe2\x82", false},
      {std::string("nul\0inside", 10), true},
  };
  for (const auto &[text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid);
}

#ifdef NUCORE_HAVE_SIMDJSON
// Cross-check against a well-kept validator on many generated byte strings,
// biased towards the bytes that matter (lead bytes, continuation bytes, ASCII).
TEST(Utf8, AgreesWithReferenceValidator) {
  std::mt19937 rng(8);
  // The list holds ASCII, the edges of the continuation range and the lead bytes that decide
  // overlong, surrogate and above-U+10FFFF cases. About two thirds of the bytes come from it and
  // the rest are random.
  const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int i = 0; i < 200000; ++i) {
    std::string s(rng() % 24, '\0');
    for (char &c : s)
      c = static_cast<char>((rng() % 3 == 0) ? rng() : interesting[rng() % sizeof interesting]);
    ASSERT_EQ(is_valid_utf8(s), simdjson::validate_utf8(s.data(), s.size())) << i;
  }
}
#endif

// The register after a first byte (CRC-8) or two (CRC-16) takes every value,
// since one step is a bijection of the register; the next byte then meets
// every register state.
TEST(Crc, PacketCrcsMatchTheBitwiseFormInEveryRegisterState) {
  // With first = 0 the register is zero before the second byte, and every other first byte leads
  // to a different register state. So 256×256 pairs cover every CRC-8 state meeting every byte
  // value.
  for (unsigned first = 0; first < 256; ++first)
    for (unsigned byte = 0; byte < 256; ++byte) {
      const uint8_t two[2] = {static_cast<uint8_t>(first), static_cast<uint8_t>(byte)};
      ASSERT_EQ(packet_crc8(two), crc8_bitwise(two, 0x07, 0x00)) << first << " " << byte;
    }
  // For CRC-16, two leading bytes reach all 65536 register states. Eight chosen third bytes then
  // test each state instead of all 256 bytes, which keeps the loop near half a million cases.
  for (unsigned first = 0; first < 65536; ++first)
    for (const unsigned byte : {0x00u, 0x01u, 0x10u, 0x21u, 0x5Au, 0x80u, 0xA5u, 0xFFu}) {
      const uint8_t three[3] = {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first),
                                static_cast<uint8_t>(byte)};
      ASSERT_EQ(packet_crc16(three), crc16_bitwise(three, 0x1021, 0xFFFF)) << first << " " << byte;
    }
}

// As two adjacent bytes take all 65536 values the checksum takes every value
// (a CRC-16 catches every burst of up to 16 bits): here the two bytes before
// the last 16-byte chunk that carry-less multiplication reads, in inputs of
// two chunks (the first of two bytes), three, and nine (folded four at a
// time).
TEST(Crc, PacketCrcChunksMatchTheBitwiseFormInEveryRegisterState) {
  std::mt19937 rng(0x1021);
  for (const size_t len : {size_t{18}, size_t{37}, size_t{130}}) {
    std::vector<uint8_t> m(len);
    for (auto &b : m) b = static_cast<uint8_t>(rng());
    for (unsigned v = 0; v < 65536; ++v) {
      // Sweeps the two bytes just before the last 16-byte chunk through all values while the rest
      // stays random. Lengths 18, 37 and 130 reach the two-chunk, three-chunk and four-at-a-time
      // folding paths.
      m[len - 18] = static_cast<uint8_t>(v >> 8);
      m[len - 17] = static_cast<uint8_t>(v);
      ASSERT_EQ(packet_crc16(m), crc16_bitwise(m, 0x1021, 0xFFFF)) << len << " " << v;
      ASSERT_EQ(packet_crc8(m), crc8_bitwise(m, 0x07, 0x00)) << len << " " << v;
    }
  }
}

// Every length through the short forms, the directly multiplied chunks and
// the four-chunk folding with each count of chunks left over; each input in
// a buffer of exactly its length, so that a read past either end shows under
// AddressSanitizer. The bytewise forms are what processors without
// carry-less multiplication use.
TEST(Crc, PacketCrcsMatchTheBitwiseFormAtEveryLength) {
  std::mt19937 rng(1021);
  enum class Fill { kRandom, kZero, kOnes };
  for (const Fill fill : {Fill::kRandom, Fill::kZero, Fill::kOnes})
    for (size_t len = 0; len <= 600; ++len) {
      std::vector<uint8_t> bytes(len);
      for (auto &b : bytes)
        b = fill == Fill::kRandom ? static_cast<uint8_t>(rng()) : fill == Fill::kZero ? 0x00 : 0xFF;
      const uint8_t crc8 = crc8_bitwise(bytes, 0x07, 0x00);
      const uint16_t crc16 = crc16_bitwise(bytes, 0x1021, 0xFFFF);
      ASSERT_EQ(packet_crc8(bytes), crc8) << len << " " << static_cast<int>(fill);
      ASSERT_EQ(packet_crc16(bytes), crc16) << len << " " << static_cast<int>(fill);
      ASSERT_EQ(packet_crc8_bytewise(bytes), crc8) << len << " " << static_cast<int>(fill);
      ASSERT_EQ(packet_crc16_bytewise(bytes), crc16) << len << " " << static_cast<int>(fill);
    }
}

TEST(Base62, Base62WriteMatchesRepeatedDivision) {
  const auto reference = [](int64_t value) {
    if (value == 0) return std::string("0");
    // Negates in unsigned arithmetic so that int64 min, whose magnitude has no positive int64, is
    // handled. For example, -62 gives m = 62 and the text "-10".
    uint64_t m =
        value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits;
    for (; m != 0; m /= 62) digits.insert(digits.begin(), kBase62Alphabet[m % 62]);
    return value < 0 ? "-" + digits : digits;
  };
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
  // Adds each power of 62 up to 62^10, one below and one above it, with both signs. These are the
  // values where the digit count changes, so an off-by-one digit count in base62_write would show.
  for (int k = 0; k < 11; ++k, power *= 62)
    for (const int64_t d : {-1, 0, 1}) {
      const auto v = static_cast<int64_t>(power) + d;
      values.push_back(v);
      values.push_back(-v);
    }
  std::mt19937_64 rng(62);
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<int64_t>(rng() >> (rng() % 64)));
  for (const int64_t v : values) {
    // base62_write returns the text length and writes no NUL, so the string is built from the
    // returned count. kBase62MaxText is assumed to fit the longest text.
    char buf[kBase62MaxText];
    ASSERT_EQ(std::string(buf, base62_write(v, buf)), reference(v)) << v;
  }
}

TEST(Base64, Base64HeadDecodersAgreeWithTheFullDecoders) {
  std::mt19937 rng(64);
  // Mixes both alphabets' special characters, padding, a dot and a non-ASCII lead byte into mostly
  // valid letters. This sends the head decoders through both success and each refusal.
  const std::string chars = "AZaz09+/-_=.\xc3";
  for (int i = 0; i < 20000; ++i) {
    std::string text(rng() % 14, 'A');
    for (auto &c : text) c = (rng() % 3 == 0) ? chars[rng() % chars.size()] : "QUJDRA"[rng() % 6];
    uint8_t head[6];
    const auto url = base64_url_decode(text);
    const auto url_head = base64_url_decode_head(text, head);
    ASSERT_EQ(url.has_value(), url_head.has_value()) << text;
    if (url) {
      // A head decoder returns the full decoded size but writes at most the six bytes of the head
      // buffer, which must match the first six bytes of the full result.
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

// The run decoder against the plain decoder: the run is the longest prefix
// of alphabet characters and '=', decoded by base64_std_decode_head.
void expect_run_as_plain(std::string_view text, size_t head_size) {
  // The head is 16 bytes longer than the part handed to the decoder, and those extra bytes are
  // filled with 0xA5, so any byte written past the head shows in the loop at the end.
  std::vector<uint8_t> head(head_size + 16, 0xA5), plain(head_size, 0x5A);
  size_t n = 0;
  constexpr std::string_view kRunBytes =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  while (n < text.size() && kRunBytes.find(text[n]) != std::string_view::npos) ++n;
  const auto want = base64_std_decode_head(text.substr(0, n), plain);
  // The run decoder is given the whole text with its trailing quote or brace. It must stop by
  // itself at the same place as the prefix scan above, and report that place as text_size.
  const auto got = base64_std_decode_run(text, std::span<uint8_t>(head).first(head_size));
  ASSERT_EQ(got.has_value(), want.has_value()) << text;
  if (!want) return;
  ASSERT_EQ(got->text_size, n) << text;
  ASSERT_EQ(got->decoded_size, *want) << text;
  const size_t kept = std::min(*want, head_size);
  ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(kept), head.begin()))
      << text;
  // Nothing is written past the head.
  for (size_t i = head_size; i < head.size(); ++i) ASSERT_EQ(head[i], 0xA5) << text;
}

TEST(Base64, RunDecoderAgreesWithThePlainDecoder) {
  std::mt19937 rng(15);
  // The tails copy the end of a JSON string value, so the run must stop at the quote, at '\\' or
  // at ',' without taking them in.
  const std::string_view ends[] = {"", "\"", "\"}", "\\/\"}", ",\"x\":1}"};
  for (size_t length = 0; length <= 200; ++length) {
    for (int round = 0; round < 4; ++round) {
      std::string bytes(length, '\0');
      for (char &c : bytes) c = static_cast<char>(rng());
      const std::string text = base64_std_encode(bytes) + std::string(ends[rng() % 5]);
      SCOPED_TRACE(text);
      // Head sizes of 512, the exact length, half of it, 0 and 17 test a full write, a write cut
      // short and no write at all. The run must still report the full decoded size each time.
      for (const size_t head : {size_t{512}, length, length / 2, size_t{0}, size_t{17}})
        expect_run_as_plain(text, head);
      uint8_t head[512];
      const auto run = base64_std_decode_run(text, head);
      ASSERT_TRUE(run.has_value());
      // A run of n bytes is ceil(n/3)·4 characters. For example, 4 bytes give (4+2)/3·4 = 8.
      EXPECT_EQ(run->text_size, (length + 2) / 3 * 4);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(head), run->decoded_size), bytes);
    }
  }
}

TEST(Base64, RunDecoderRefusesAsThePlainDecoderDoes) {
  // Every byte value at every place of texts up to three windows of
  // thirty-two characters long (six of sixteen), with and without padding
  // and a closing quote.
  std::mt19937 rng(16);
  // Up to 72 bytes encode to 96 characters, three 32-character windows. Each position is replaced
  // by each byte value, so every way a vectorised scan could meet a stray byte is compared with
  // the plain decoder.
  for (size_t length = 0; length <= 72; ++length) {
    std::string bytes(length, '\0');
    for (char &c : bytes) c = static_cast<char>(rng());
    const std::string good = base64_std_encode(bytes) + "\"}";
    for (size_t at = 0; at < good.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string text = good;
        text[at] = static_cast<char>(b);
        expect_run_as_plain(text, 512);
      }
    }
  }
  // Padding in all the wrong places and amounts.
  for (int i = 0; i < 20000; ++i) {
    // Starts from valid padded texts and makes one to three random deletions, or inserts of '=' or
    // 'A'. Most results have padding in the wrong place or the wrong amount. Short heads of 0 to
    // 31 bytes are also used.
    std::string text = base64_std_encode(std::string(rng() % 40, 'x'));
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      if (rng() % 2 == 0 && at < text.size())
        text.erase(at, 1);
      else
        text.insert(at, rng() % 2 == 0 ? "=" : "A");
    }
    text += rng() % 2 == 0 ? "\"}" : "";
    expect_run_as_plain(text, rng() % 2 == 0 ? 512 : rng() % 32);
  }
}

TEST(ShortTexts, ShortComparisonsAndUtf8ChecksAgreeWithThePlainOnes) {
  std::mt19937 rng(8);
  const std::string alphabet = std::string("ab\x80\xc3\xa9\xff\x00", 7);
  for (int i = 0; i < 50000; ++i) {
    // One text in four is up to 299 bytes long, to reach the loops past the 16-byte blocks. The
    // alphabet holds NUL, stray continuation bytes, a valid two-byte sequence and 0xFF.
    std::string a(i % 4 == 0 ? rng() % 300 : rng() % 24, 'a');  // past the 16-byte blocks too
    for (auto &c : a) c = alphabet[rng() % alphabet.size()];
    std::string b = a;
    // Flips one bit in half of the copies and sometimes adds a byte, so same_bytes sees equal
    // texts, texts differing by one bit and texts differing by length.
    if (!b.empty() && rng() % 2) b[rng() % b.size()] ^= static_cast<char>(1 << (rng() % 8));
    if (rng() % 8 == 0) b.push_back('a');
    ASSERT_EQ(same_bytes(a, b), a == b);
    ASSERT_EQ(is_valid_utf8(a), is_valid_utf8_full(a)) << i;
  }
}

// Every length the short forms cover and beyond, copied to a place with
// guard bytes around it: the bytes arrive, nothing else is written.
TEST(ShortTexts, ShortCopiesWriteExactlyTheirBytes) {
  std::string source(300, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('A' + i % 50);
  for (size_t n = 0; n <= 290; ++n) {
    for (size_t offset : {size_t{0}, size_t{3}}) {
      // Both copy helpers are run at every length and at offsets 0 and 3 of the source. The 16 '#'
      // bytes on each side of the target must stay as they are.
      for (const auto copy : {copy_bytes, copy_text}) {
        std::string target(n + 32, '#');
        copy(target.data() + 16, source.data() + offset, n);
        ASSERT_EQ(target, std::string(16, '#') + source.substr(offset, n) + std::string(16, '#'))
            << n;
      }
    }
  }
}

}  // namespace
}  // namespace nucore
