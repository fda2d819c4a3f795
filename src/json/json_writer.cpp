#include "json/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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
  char buf[20];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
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

void JsonObject::begin(std::string_view key) {
  const auto pos = static_cast<uint32_t>(text_.size());
  append_json_string(text_, key);
  members_.push_back({pos, static_cast<uint32_t>(text_.size()) - pos - 2, 0});
  text_.push_back(':');
}

void JsonObject::add_string(std::string_view key, std::string_view value) {
  begin(key);
  append_json_string(text_, value);
  end();
}

void JsonObject::add_uint(std::string_view key, uint64_t value) {
  begin(key);
  append_json_uint(text_, value);
  end();
}

void JsonObject::add_double(std::string_view key, double value) {
  begin(key);
  append_json_double(text_, value);
  end();
}

void JsonObject::add_bool(std::string_view key, bool value) {
  begin(key);
  text_.append(value ? "true" : "false");
  end();
}

void JsonObject::add_raw(std::string_view key, std::string_view value) {
  begin(key);
  text_.append(value);
  end();
}

std::optional<std::string_view> JsonObject::find(std::string_view key) const {
  for (const Member &m : members_) {
    if (key_of(m) != key) continue;
    const size_t value_pos = m.key_len + 3;  // past "key":
    return std::string_view(text_).substr(m.pos + value_pos, m.len - value_pos);
  }
  return std::nullopt;
}

std::string JsonObject::write() {
  // Keys are short: compare them inline rather than through memcmp.
  const char *const text = text_.data();
  std::sort(members_.begin(), members_.end(), [text](const Member &a, const Member &b) {
    const char *ka = text + a.pos + 1;
    const char *kb = text + b.pos + 1;
    const uint32_t n = std::min(a.key_len, b.key_len);
    for (uint32_t i = 0; i < n; ++i)
      if (ka[i] != kb[i]) return static_cast<uint8_t>(ka[i]) < static_cast<uint8_t>(kb[i]);
    return a.key_len < b.key_len;
  });
  size_t size = members_.empty() ? 2 : members_.size() + 1;  // braces and commas
  for (const Member &m : members_) size += m.len;
  std::string out(size, ',');
  char *p = out.data();
  *p = '{';
  for (const Member &m : members_) {
    std::memcpy(++p, text + m.pos, m.len);
    p += m.len;  // at the comma after the member
  }
  out.back() = '}';
  return out;
}

}  // namespace nucore
