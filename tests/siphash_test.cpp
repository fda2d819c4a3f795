/*
 * Tests the SipHash functions and the hasher built on them. siphash24 and the templated siphash<2,
 * 4> are checked against the reference vectors, then the round count and single key bits are shown
 * to change the output. The process key must be one object that is not all zero. SipHasher must
 * hash string, string_view and integer keys as siphash13 under that process key, and StringMap
 * must find entries by view.
 */
#include "common/siphash.hpp"
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>
#include "brenvolquist_nucore.h"
#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/crc.hpp"
#include "common/same_bytes.hpp"
#include "common/utf8.hpp"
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

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "common/byte_reader.hpp"
#include "common/hash_map.hpp"

namespace nucore {
namespace {

// SipHash-2-4 of the messages 00, 00 01, ... (lengths 0..63) under the key
// 00 01 .. 0f: the published reference vectors.
constexpr std::array<uint64_t, 64> kSip24Vectors = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
    0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
    0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
    0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
    0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8,
    0xb8ad50c6f649af94, 0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad,
    0xde4daaaca71dc9a5, 0xa6a2506687956571, 0xad87a3535c49ef28, 0x32d892fad841c342,
    0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238, 0x15e034d40fa197ae,
    0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95,
    0xf935451de4f21df2, 0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb,
    0xe612a3cb9ecba951, 0xc766e62cfcadaf96, 0xee64435a9752fe72, 0xa192d576b245165a,
    0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea, 0x245731c13ca42499,
    0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

// The key bytes 00..0f read little-endian.
constexpr SipKey kReferenceKey{0x0706050403020100, 0x0f0e0d0c0b0a0908};

TEST(SipHash, MatchesReferenceVectors) {
  std::array<uint8_t, 64> message{};
  // Bytes 0..63; each prefix of length len is one reference input, e.g. len 3 hashes 00 01 02 and
  // must give kSip24Vectors[3].
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
  for (size_t len = 0; len < kSip24Vectors.size(); ++len) {
    SCOPED_TRACE(len);
    EXPECT_EQ(siphash24(kReferenceKey, std::span(message.data(), len)), kSip24Vectors[len]);
    // The extra parentheses keep the template's comma from splitting the macro arguments.
    EXPECT_EQ((siphash<2, 4>(kReferenceKey, std::span(message.data(), len))), kSip24Vectors[len]);
  }
}

TEST(SipHash, RoundsAndKeyChangeTheHash) {
  const uint8_t message[] = {'s', 'e', 'n', 's', 'o', 'r'};
  const uint64_t h24 = siphash24(kReferenceKey, message);
  EXPECT_NE(siphash13(kReferenceKey, message), h24);
  // Flipping the lowest bit of k0 and, below, the highest bit of k1 shows that both key words and
  // both ends of a word reach the output.
  EXPECT_NE(siphash24(SipKey{kReferenceKey.k0 ^ 1, kReferenceKey.k1}, message), h24);
  EXPECT_NE(siphash24(SipKey{kReferenceKey.k0, kReferenceKey.k1 ^ (1ull << 63)}, message), h24);
}

TEST(SipHash, ProcessKeyIsStableAndDrawn) {
  const SipKey &a = process_hash_key();
  const SipKey &b = process_hash_key();
  // The same address on both calls means the key is made once and handed out by reference for the
  // whole process.
  EXPECT_EQ(&a, &b);
  EXPECT_FALSE(a.k0 == 0 && a.k1 == 0);
}

TEST(SipHasher, IsStableAndAgreesAcrossKeyForms) {
  const SipHasher hasher;
  const std::string name = "temperature";
  EXPECT_EQ(hasher(name), hasher(std::string_view(name)));
  EXPECT_EQ(hasher(std::string_view(name)), hasher(std::string_view(name)));
  // String keys hash as siphash13 of their bytes under the process key, narrowed to size_t.
  EXPECT_EQ(hasher(std::string_view(name)),
            static_cast<size_t>(siphash13(process_hash_key(), as_bytes(name))));
  // Integers hash as their eight little-endian bytes, whatever their type.
  EXPECT_EQ(hasher(uint64_t{1000000}), hasher(uint32_t{1000000}));
  // 1000000 is 0x0F4240, so its little-endian bytes are 40 42 0F followed by five zeros; the
  // uint32_t form above hashes the same because it is widened to these eight bytes.
  const uint8_t le[8] = {0x40, 0x42, 0x0F, 0, 0, 0, 0, 0};
  EXPECT_EQ(hasher(uint64_t{1000000}), static_cast<size_t>(siphash13(process_hash_key(), le)));
}

TEST(SipHasher, SpreadsNearbyKeys) {
  const SipHasher hasher;
  std::set<size_t> hashes;
  for (uint64_t handle = 1; handle <= 4096; ++handle) hashes.insert(hasher(handle));
  for (int i = 0; i < 4096; ++i) hashes.insert(hasher("unit" + std::to_string(i)));
  // 8192 distinct values means no collision among the 4096 handles, among the 4096 names, or
  // between a handle and a name.
  EXPECT_EQ(hashes.size(), 8192u);
}

TEST(StringMap, FindsByViewWithoutBuildingAKey) {
  StringMap<int> map;
  map.emplace("km", 1);
  // The empty string is an ordinary key and is found by an empty view.
  map.emplace("", 2);
  EXPECT_EQ(map.find(std::string_view("km"))->second, 1);
  EXPECT_EQ(map.find(std::string_view(""))->second, 2);
  // Lookup compares bytes exactly, so a different case misses.
  EXPECT_EQ(map.find(std::string_view("KM")), map.end());
}

TEST(SipHash, IntegerHashEqualsTheHashOfItsBytes) {
  std::mt19937_64 rng(13);
  for (int i = 0; i < 10000; ++i) {
    // Shifting right by 0..63 bits yields values of every bit length, including small ones whose
    // high bytes are zero.
    const uint64_t v = rng() >> (rng() % 64);
    uint8_t le[8];
    for (int k = 0; k < 8; ++k) le[k] = static_cast<uint8_t>(v >> (8 * k));
    // ASSERT stops at the first mismatch, and the streamed v shows which input failed.
    ASSERT_EQ(siphash13_u64(process_hash_key(), v), siphash13(process_hash_key(), le)) << v;
  }
}

}  // namespace
}  // namespace nucore
