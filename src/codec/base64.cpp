#include "codec/base64.hpp"

#include <algorithm>
#include <array>

#include "common/cpu_features.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NUCORE_BASE64_SSSE3 1
#endif

namespace nucore {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable t{};
  for (auto &v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = make_table(kStdAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

// The same tables with each character's six bits already at their place in
// a group of four (18, 12, 6, 0 bits up), and 0xFF000000 for a character
// outside the alphabet: a group is the OR of four entries, and a top byte
// other than zero marks a bad character.
using GroupTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr GroupTables make_group_tables(const DecodeTable &table) {
  GroupTables t{};
  for (size_t k = 0; k < 4; ++k)
    for (size_t c = 0; c < 256; ++c)
      t[k][c] = table[c] < 0 ? 0xFF000000u
                             : static_cast<uint32_t>(table[c]) << (18 - 6 * static_cast<int>(k));
  return t;
}

constexpr GroupTables kStdGroups = make_group_tables(kStdTable);
constexpr GroupTables kUrlGroups = make_group_tables(kUrlTable);

const GroupTables &groups_of(const DecodeTable &table) {
  return &table == &kStdTable ? kStdGroups : kUrlGroups;
}

void encode(std::span<const uint8_t> in, std::string_view alphabet, bool pad, std::string &out) {
  const size_t whole = in.size() / 3;
  const size_t rest = in.size() - whole * 3;
  const size_t size = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  const size_t start = out.size();
  out.resize(start + size);
  char *p = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    p[0] = alphabet[(v >> 18) & 63];
    p[1] = alphabet[(v >> 12) & 63];
    p[2] = alphabet[(v >> 6) & 63];
    p[3] = alphabet[v & 63];
    p += 4;
  }
  if (rest == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    p[0] = alphabet[(v >> 18) & 63];
    p[1] = alphabet[(v >> 12) & 63];
    if (pad) p[2] = p[3] = '=';
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    p[0] = alphabet[(v >> 18) & 63];
    p[1] = alphabet[(v >> 12) & 63];
    p[2] = alphabet[(v >> 6) & 63];
    if (pad) p[3] = '=';
  }
}

// Decodes unpadded characters (all must be in the table) with zero unused
// bits, handing each byte to put in order; false when the text is not strict.
template <typename Put>
bool decode_unpadded(std::string_view text, const DecodeTable &table, Put &&put) {
  if (text.size() % 4 == 1) return false;
  const GroupTables &groups = groups_of(table);
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const uint32_t v =
        groups[0][static_cast<uint8_t>(text[i])] | groups[1][static_cast<uint8_t>(text[i + 1])] |
        groups[2][static_cast<uint8_t>(text[i + 2])] | groups[3][static_cast<uint8_t>(text[i + 3])];
    if ((v >> 24) != 0) return false;  // a character outside the alphabet
    put(static_cast<uint8_t>(v >> 16));
    put(static_cast<uint8_t>(v >> 8));
    put(static_cast<uint8_t>(v));
  }
  const size_t rest = text.size() - i;
  if (rest == 0) return true;
  uint32_t v = 0;
  for (size_t k = 0; k < rest; ++k) {
    const int8_t d = table[static_cast<uint8_t>(text[i + k])];
    if (d < 0) return false;
    v = (v << 6) | static_cast<uint32_t>(d);
  }
  if (rest == 2) {
    if (v & 0x0F) return false;
    put(static_cast<uint8_t>(v >> 4));
  } else {  // rest == 3
    if (v & 0x03) return false;
    put(static_cast<uint8_t>(v >> 10));
    put(static_cast<uint8_t>(v >> 2));
  }
  return true;
}

std::optional<std::string> decode_to_string(std::string_view text, const DecodeTable &table) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  if (!decode_unpadded(text, table, [&out](uint8_t b) { out.push_back(static_cast<char>(b)); }))
    return std::nullopt;
  return out;
}

std::optional<size_t> decode_head(std::string_view text, const DecodeTable &table,
                                  std::span<uint8_t> head) {
  // When the whole result fits, the bytes go straight to their places.
  const size_t rest = text.size() % 4;
  if (rest != 1 && text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1) <= head.size()) {
    uint8_t *out = head.data();
    if (!decode_unpadded(text, table, [&out](uint8_t b) { *out++ = b; })) return std::nullopt;
    return static_cast<size_t>(out - head.data());
  }
  size_t n = 0;
  const auto put = [&](uint8_t b) {
    if (n < head.size()) head[n] = b;
    ++n;
  };
  if (!decode_unpadded(text, table, put)) return std::nullopt;
  return n;
}

// The text without its canonical padding; the padding itself is checked by
// the decoder (a '=' left over is not in the alphabet).
std::optional<std::string_view> strip_std_padding(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  }
  return text.substr(0, text.size() - pad);
}

#ifdef NUCORE_BASE64_SSSE3

// Sixteen characters at a time on processors with SSSE3. A byte is in the
// standard alphabet unless its low nibble's class bits meet its high
// nibble's: high nibble 2 keeps only 'B' and 'F' ('+', '/'), 3 keeps 0-9,
// 4 and 6 keep 1-F, 5 and 7 keep 0-A, all others keep nothing. The value is
// the byte plus a shift chosen by its high nibble ('/' has its own).

// The window's tables, one 128-bit lane each; the AVX2 window puts each in
// both of its lanes. Pairs of six bits become twelve (join6), pairs of
// twelve 24 (join12), and `order` picks the three bytes of each group of
// four in order.
struct StdWindowTables {
  alignas(16) int8_t lo_classes[16];
  alignas(16) int8_t hi_classes[16];
  alignas(16) int8_t shifts[16];
  alignas(16) int8_t order[16];
};
constexpr StdWindowTables kStdWindow = {
    {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B,
     0x1A},
    {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
     0x10},
    {0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0},
    {2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1},
};
constexpr int32_t kJoin6 = 0x01400140;
constexpr int32_t kJoin12 = 0x00011000;

__attribute__((target("ssse3"), always_inline)) inline __m128i lane(const int8_t (&table)[16]) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(table));
}

// One window of sixteen characters decoded to out (16 bytes stored, the
// bytes of groups past a bad character garbage, for the caller to write
// again or leave unused); returns the mask of its bytes in the alphabet.
__attribute__((target("ssse3"), always_inline)) inline unsigned decode_std_window_ssse3(
    const char *text, uint8_t *out) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
  const __m128i hi = _mm_and_si128(_mm_srli_epi32(chars, 4), nibble);
  const __m128i lo = _mm_and_si128(chars, nibble);
  const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(lane(kStdWindow.lo_classes), lo),
                                    _mm_shuffle_epi8(lane(kStdWindow.hi_classes), hi));
  const __m128i is_slash = _mm_cmpeq_epi8(chars, _mm_set1_epi8('/'));
  const __m128i six =
      _mm_add_epi8(chars, _mm_shuffle_epi8(lane(kStdWindow.shifts), _mm_add_epi8(is_slash, hi)));
  const __m128i bits =
      _mm_madd_epi16(_mm_maddubs_epi16(six, _mm_set1_epi32(kJoin6)), _mm_set1_epi32(kJoin12));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   _mm_shuffle_epi8(bits, lane(kStdWindow.order)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())));
}

// The characters of a window of 16 or 32 up to its first bad one's group.
size_t valid_chars(uint32_t good, size_t window) {
  const uint32_t all = window == 32 ? 0xFFFFFFFFu : 0xFFFFu;
  return good == all ? window : static_cast<size_t>(__builtin_ctz(~good)) & ~size_t{3};
}

// Decodes the whole groups of four alphabet characters of text from its
// first `done` characters on (all good, a multiple of four), up to the
// group holding the first other byte, and returns how many groups there
// were from the start. Every window read lies in text: a last window that
// would pass its end starts earlier, decoding some groups a second time.
// Groups whose window would store past out_size are left for the caller.
__attribute__((target("ssse3"))) size_t decode_std_groups_ssse3(const char *text, size_t size,
                                                                uint8_t *out, size_t out_size,
                                                                size_t done = 0) {
  for (; done + 16 <= size && done / 4 * 3 + 16 <= out_size; done += 16) {
    const unsigned good = decode_std_window_ssse3(text + done, out + done / 4 * 3);
    if (good != 0xFFFF) return (done + valid_chars(good, 16)) / 4;
  }
  if (size - done >= 4 && size >= 16) {
    const size_t from = (size - 16) & ~size_t{3};
    if (from / 4 * 3 + 16 <= out_size)
      done = std::max(
          done, from + valid_chars(decode_std_window_ssse3(text + from, out + from / 4 * 3), 16));
  }
  return done / 4;
}

__attribute__((target("avx2"), always_inline)) inline __m256i both_lanes(
    const int8_t (&table)[16]) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(table)));
}

// The same with AVX2, thirty-two characters at a time: the SSSE3 window
// in both 128-bit lanes, whose twelve bytes each are then put side by side.
__attribute__((target("avx2"), always_inline)) inline uint32_t decode_std_window_avx2(
    const char *text, uint8_t *out) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i lanes_joined = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text));
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
  const __m256i lo = _mm256_and_si256(chars, nibble);
  const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(both_lanes(kStdWindow.lo_classes), lo),
                                       _mm256_shuffle_epi8(both_lanes(kStdWindow.hi_classes), hi));
  const __m256i is_slash = _mm256_cmpeq_epi8(chars, _mm256_set1_epi8('/'));
  const __m256i six = _mm256_add_epi8(
      chars, _mm256_shuffle_epi8(both_lanes(kStdWindow.shifts), _mm256_add_epi8(is_slash, hi)));
  const __m256i bits = _mm256_madd_epi16(_mm256_maddubs_epi16(six, _mm256_set1_epi32(kJoin6)),
                                         _mm256_set1_epi32(kJoin12));
  const __m256i bytes = _mm256_permutevar8x32_epi32(
      _mm256_shuffle_epi8(bits, both_lanes(kStdWindow.order)), lanes_joined);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), bytes);
  return static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(bad, _mm256_setzero_si256())));
}

// decode_std_groups_ssse3 with windows of thirty-two characters while they
// last, then of sixteen.
__attribute__((target("avx2"))) size_t decode_std_groups_avx2(const char *text, size_t size,
                                                              uint8_t *out, size_t out_size) {
  size_t done = 0;
  for (; done + 32 <= size && done / 4 * 3 + 32 <= out_size; done += 32) {
    const uint32_t good = decode_std_window_avx2(text + done, out + done / 4 * 3);
    if (good != 0xFFFFFFFFu) {
      _mm256_zeroupper();
      return (done + valid_chars(good, 32)) / 4;
    }
  }
  _mm256_zeroupper();  // the SSSE3 code below is not VEX-encoded
  return decode_std_groups_ssse3(text, size, out, out_size, done);
}

#endif

// The length of the run of alphabet characters and '=' at the start of text.
size_t std_run_size(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && (kStdTable[static_cast<uint8_t>(text[n])] >= 0 || text[n] == '=')) ++n;
  return n;
}

}  // namespace

void base64_std_append(std::span<const uint8_t> bytes, std::string &out) {
  encode(bytes, kStdAlphabet, true, out);
}

void base64_url_append(std::span<const uint8_t> bytes, std::string &out) {
  encode(bytes, kUrlAlphabet, false, out);
}

std::optional<std::string> base64_std_decode(std::string_view text) {
  const auto unpadded = strip_std_padding(text);
  if (!unpadded) return std::nullopt;
  return decode_to_string(*unpadded, kStdTable);
}

std::optional<std::string> base64_url_decode(std::string_view text) {
  return decode_to_string(text, kUrlTable);
}

std::optional<size_t> base64_std_decode_head(std::string_view text,
                                             std::span<uint8_t> head) noexcept {
  const auto unpadded = strip_std_padding(text);
  if (!unpadded) return std::nullopt;
  return decode_head(*unpadded, kStdTable, head);
}

std::optional<size_t> base64_url_decode_head(std::string_view text,
                                             std::span<uint8_t> head) noexcept {
  return decode_head(text, kUrlTable, head);
}

std::optional<Base64Run> base64_std_decode_run(std::string_view text,
                                               std::span<uint8_t> head) noexcept {
  // Whole groups of four straight from the text while they fit in head,
  // then the last group by hand: in a strict run it is "xx==" or "xxx=", or
  // nothing at all.
  const char *const begin = text.data();
  const char *const end = begin + text.size();
  const char *in = begin;
  uint8_t *out = head.data();
  uint8_t *const out_end = out + head.size();
#ifdef NUCORE_BASE64_SSSE3
  if (text.size() >= 16 && kCpuFeatures.ssse3) {
    const size_t groups = kCpuFeatures.avx2
                              ? decode_std_groups_avx2(begin, text.size(), out, head.size())
                              : decode_std_groups_ssse3(begin, text.size(), out, head.size());
    in += 4 * groups;
    out += 3 * groups;
  }
#endif
  const GroupTables &groups = kStdGroups;
  for (; end - in >= 4; in += 4) {
    const uint32_t v =
        groups[0][static_cast<uint8_t>(in[0])] | groups[1][static_cast<uint8_t>(in[1])] |
        groups[2][static_cast<uint8_t>(in[2])] | groups[3][static_cast<uint8_t>(in[3])];
    if ((v >> 24) != 0) break;  // the group holding the run's end
    if (out_end - out < 3) {
      // A packet longer than head: the plain decoder counts what is left.
      const size_t n = std_run_size(text);
      const auto size = base64_std_decode_head(text.substr(0, n), head);
      if (!size) return std::nullopt;
      return Base64Run{n, *size};
    }
    out[0] = static_cast<uint8_t>(v >> 16);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v);
    out += 3;
  }
  // The common ends first: "xx==" or "xxx=" then a byte that ends the run,
  // or a byte that ends the run straight away.
  if (end - in >= 5 && in[3] == '=' && kStdTable[static_cast<uint8_t>(in[4])] < 0 && in[4] != '=') {
    const uint32_t v = groups[0][static_cast<uint8_t>(in[0])] |
                       groups[1][static_cast<uint8_t>(in[1])] |
                       (in[2] == '=' ? 0 : groups[2][static_cast<uint8_t>(in[2])]);
    const bool one = in[2] == '=';
    if ((v >> 24) == 0) {
      if ((v & (one ? 0xFFFFu : 0xFFu)) != 0) return std::nullopt;  // bits left unused
      size_t size = static_cast<size_t>(out - head.data());
      const uint8_t last[2] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8)};
      for (size_t k = 0; k < (one ? 1u : 2u); ++k, ++size)
        if (size < head.size()) head[size] = last[k];
      return Base64Run{static_cast<size_t>(in + 4 - begin), size};
    }
  }
  if (in != end && kStdTable[static_cast<uint8_t>(in[0])] < 0 && in[0] != '=')
    return Base64Run{static_cast<size_t>(in - begin), static_cast<size_t>(out - head.data())};
  size_t chars = 0;
  while (chars < 3 && in + chars < end && kStdTable[static_cast<uint8_t>(in[chars])] >= 0) ++chars;
  size_t pad = 0;
  while (pad < 3 && in + chars + pad < end && in[chars + pad] == '=') ++pad;
  const char *const stop = in + chars + pad;
  // After padding the run must end; a '=' or alphabet character left over
  // is no canonical padding.
  if (pad != 0 && stop < end && (kStdTable[static_cast<uint8_t>(*stop)] >= 0 || *stop == '='))
    return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < chars; ++k)
    v = (v << 6) | static_cast<uint32_t>(kStdTable[static_cast<uint8_t>(in[k])]);
  const bool none = chars == 0 && pad == 0;
  const bool one = chars == 2 && pad == 2 && (v & 0x0F) == 0;
  const bool two = chars == 3 && pad == 1 && (v & 0x03) == 0;
  if (!none && !one && !two) return std::nullopt;
  size_t size = static_cast<size_t>(out - head.data());
  const auto put = [&](uint32_t b) {
    if (size < head.size()) head[size] = static_cast<uint8_t>(b);
    ++size;
  };
  if (one) put(v >> 4);
  if (two) {
    put(v >> 10);
    put(v >> 2);
  }
  return Base64Run{static_cast<size_t>(stop - begin), size};
}

}  // namespace nucore
