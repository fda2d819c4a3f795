#include "json/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "common/decimal_text.hpp"

namespace nucore {
namespace {

// Per byte: 0 = written unchanged, 'u' = \u00xx, else the letter after '\'.
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscapes = make_escapes();

}  // namespace

void append_json_string(std::string &out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < text.size() && kEscapes[static_cast<unsigned char>(text[i])] == 0) ++i;
  out.push_back('"');
  out.append(text.data(), i);
  size_t run = i;  // start of the bytes not yet copied
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char escape = kEscapes[c];
    if (escape == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    const char pair[2] = {'\\', escape};
    out.append(pair, 2);
    if (escape == 'u') {
      const char code[4] = {'0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(code, 4);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_json_uint(std::string &out, uint64_t value) {
  char buf[kMaxDecimalDigits];
  out.append(buf, write_decimal(buf, value));
}

void append_json_double(std::string &out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Fixed notation of a finite double needs at most 309 integer digits, or
  // "0." and 324 fraction digits for the smallest subnormal.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  out.append(text);
  if (text.find('.') == std::string_view::npos) out.append(".0");
}

}  // namespace nucore
