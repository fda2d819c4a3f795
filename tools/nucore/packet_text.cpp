/*
 * Converts packet bytes to and from text. Base64 encoding and strict decoding share one alphabet
 * and a decode table built from it. Hex decoding accepts separators and a 0x prefix, and hex
 * output is spaced lower-case pairs. decode_packet_text uses the decoder of an explicit encoding;
 * for kAuto it tries hex first and falls back to Base64 only when hex decoding fails.
 */
#include "packet_text.hpp"

#include <array>

namespace nucore::tool {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time from kAlphabet: each of its 64 characters maps to its 6-bit value, and
// every other byte, '=' included, maps to -1.
constexpr std::array<int8_t, 256> kDecode = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}();

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_separator(char c) {
  return c == ' ' || c == '\t' || c == ':';
}

// Only a prefix at the very start is dropped; an 'x' anywhere else fails as a non-hex character.
std::string_view without_0x(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return text.substr(2);
  }
  return text;
}

}  // namespace

// Appends, so out keeps its earlier content. Each 3 bytes become 4 characters; a 1-byte tail gives
// 2 characters plus "==", a 2-byte tail gives 3 plus '='. For example, "Ma" (0x4D 0x61) encodes as
// "TWE=".
void append_base64(std::string &out, std::string_view bytes) {
  const auto *in = reinterpret_cast<const uint8_t *>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Any length that is not a multiple of 4 fails; empty text decodes to empty bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // Padding is looked for only at the end; a '=' anywhere else maps to -1 and fails.
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // The last group reads 4 - pad characters, and the padded positions are shifted in as zero
    // bits.
    const size_t used = last ? 4 - pad : 4;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      v <<= 6;
      if (k >= used) continue;
      const int8_t d = kDecode[static_cast<uint8_t>(text[i + k])];
      if (d < 0) return std::nullopt;
      v |= static_cast<uint32_t>(d);
    }
    // A group of 2 characters gives 1 byte, 3 give 2, and 4 give 3.
    out += static_cast<char>(v >> 16);
    if (used >= 3) out += static_cast<char>((v >> 8) & 0xFF);
    if (used == 4) out += static_cast<char>(v & 0xFF);
    // Unused bits of the last character must be zero.
    if ((used == 2 && (v & 0xFFFF) != 0) || (used == 3 && (v & 0xFF) != 0)) return std::nullopt;
  }
  return out;
}

std::optional<std::string> decode_hex(std::string_view text) {
  text = without_0x(text);
  std::string out;
  int high = -1;
  for (const char c : text) {
    // Separators may only fall between bytes: "ab cd" decodes, "a b" fails.
    if (hex_separator(c)) {
      if (high >= 0) return std::nullopt;  // a separator inside a byte
      continue;
    }
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out += static_cast<char>((high << 4) | d);
      high = -1;
    }
  }
  // An odd number of digits fails.
  if (high >= 0) return std::nullopt;
  return out;
}

std::string hex_bytes(std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    const auto b = static_cast<uint8_t>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> decode_packet_text(std::string_view text, PacketEncoding encoding) {
  if (encoding == PacketEncoding::kAuto) {
    // For example, "deadbeef" decodes as 4 hex bytes here, although it is also valid Base64.
    auto hex = decode_hex(text);
    // A Base64 text made of hex digits only is possible but rare; the
    // explicit encodings settle such a case.
    return hex ? hex : decode_base64(text);
  }
  return encoding == PacketEncoding::kHex ? decode_hex(text) : decode_base64(text);
}

}  // namespace nucore::tool
