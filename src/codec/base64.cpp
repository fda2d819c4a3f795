#include "codec/base64.hpp"

#include <array>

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

}  // namespace nucore
