/*
 * Gathers JSON members in one text buffer, each recorded by its offset, key length and total
 * length, and writes them sorted by key at the end. find reads a value back out of the same
 * buffer. line_to_fact_json splits a compact line into head, url, geohash, sensor and message
 * pieces, and adds each as members of that object.
 */
#include "fact_object.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "common/utf8.hpp"
#include "json/json_writer.hpp"
#include "line/timestamp_text.hpp"

namespace nucore::testing_support {

void JsonObject::begin(std::string_view key) {
  const auto pos = static_cast<uint32_t>(text_.size());
  append_json_string(text_, key);
  // key_len leaves out the two quotes the writer adds around the key. len stays 0 until end() sets
  // it once the value is appended, so every add call pairs begin with end.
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
    // The value starts past the quote, key, quote and colon. For key "id" at pos 0, value_pos is 2
    // + 3 = 5.
    const size_t value_pos = m.key_len + 3;  // past "key":
    return std::string_view(text_).substr(m.pos + value_pos, m.len - value_pos);
  }
  return std::nullopt;
}

// The sort reorders members_ in place, so find still works afterwards but the order of adding is
// lost.
std::string JsonObject::write() {
  std::sort(members_.begin(), members_.end(),
            [this](const Member &a, const Member &b) { return key_of(a) < key_of(b); });
  std::string out = "{";
  for (const Member &m : members_) {
    // out holds only "{" until the first member, so its size tells whether a comma is due.
    if (out.size() > 1) out += ',';
    out.append(text_, m.pos, m.len);
  }
  out += '}';
  return out;
}

namespace {

// Empty parts are kept: "a||b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(at, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The text a Base64url field carries, when it is valid UTF-8.
std::optional<std::string> decoded_text(std::string_view b64) {
  auto bytes = base64_url_decode(b64);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// An optional '-' then Base62 digits; anything else, or a magnitude beyond
// a signed 64-bit integer, is 0.
int64_t sensor_number(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  if (text.empty()) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t magnitude = 0;
  for (const char c : text) {
    const int digit = base62_digit(c);
    // The check comes before the multiply, keeping magnitude * 62 + digit at or below kMax, so it
    // never overflows.
    if (digit < 0 || magnitude > (kMax - digit) / 62) return 0;
    magnitude = magnitude * 62 + digit;
  }
  return negative ? -magnitude : magnitude;
}

// Splits "id>state.unit:number". The id is before the first '>', the number after the last ':',
// and the state and unit are on either side of the first '.' between them, with an empty unit when
// there is no '.'. The value is the number divided by 10000, so 20000 gives 2.
void add_sensor(JsonObject &fact, size_t n, std::string_view piece) {
  const size_t gt = piece.find('>');
  const std::string_view rest = piece.substr(gt + 1);
  const size_t colon = rest.rfind(':');
  const std::string_view state_unit = rest.substr(0, colon);
  const size_t dot = state_unit.find('.');
  const auto key = [n](std::string_view name) {
    std::string k = "s";
    k.append(std::to_string(n)).append("_").append(name);
    return k;
  };
  fact.add_string(key("id"), piece.substr(0, gt));
  fact.add_string(key("s"), state_unit.substr(0, dot));
  fact.add_string(key("u"), dot == std::string_view::npos ? "" : state_unit.substr(dot + 1));
  fact.add_double(key("v"), static_cast<double>(sensor_number(rest.substr(colon + 1))) / 10000.0);
}

}  // namespace

JsonObject line_to_fact_json(std::string_view text) {
  JsonObject fact;
  // Only the text before the first '@' holds pieces; with no '@', substr takes the whole text.
  const size_t at = text.find('@');
  bool head_seen = false;
  std::optional<std::string> url;
  std::optional<std::string_view> geohash;
  size_t sensors = 0;
  for (const std::string_view piece : split(text.substr(0, at), '|')) {
    // Empty pieces are skipped before the head is chosen, so a leading '|' does not make an empty
    // head.
    if (piece.empty()) continue;
    if (!head_seen) {
      head_seen = true;
      const std::vector<std::string_view> fields = split(piece, '.');
      // With fewer than two '.'-parts no id or s is added, yet the piece still counts as the head.
      if (fields.size() >= 2) {
        fact.add_string("id", fields[0]);
        fact.add_string("s", fields[1]);
      }
      if (fields.size() >= 3)
        if (const auto t = read_timestamp_text(fields[2])) fact.add_uint("t_raw", *t);
    } else if (piece.starts_with('#')) {
      if (const auto decoded = decoded_text(piece.substr(1)))
        url = std::string("https://").append(*decoded);
    } else if (piece.starts_with('&')) {
      geohash = piece.substr(1);
    } else if (const size_t gt = piece.find('>'); gt != std::string_view::npos &&
                                                  piece.rfind(':') != std::string_view::npos &&
                                                  piece.rfind(':') > gt) {
      add_sensor(fact, ++sensors, piece);
    }
  }
  // url and geohash are added after the loop, so each key is added once and holds the last such
  // piece.
  if (url) fact.add_string("url", *url);
  if (geohash) fact.add_string("geohash", *geohash);
  // The message is the text between the first and second '@', with trailing '|' removed. It is
  // read only when a head was seen.
  if (head_seen && at != std::string_view::npos) {
    std::string_view message = text.substr(at + 1);
    message = message.substr(0, message.find('@'));
    while (message.ends_with('|')) message.remove_suffix(1);
    if (const auto decoded = decoded_text(message)) fact.add_string("msg", *decoded);
  }
  return fact;
}

}  // namespace nucore::testing_support
