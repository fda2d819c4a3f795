/*
 * Turns one compact line into a flat JSON fact. The text before the first '@' is split on '|'. The
 * first non-empty piece is the head (id, state, timestamp). Each later piece is read by its first
 * character: '#' as a Base64 URL, '&' as a geohash, anything else as a sensor segment. The url and
 * geohash keys go after all sensor keys, and for each of them the last piece wins. The text after
 * '@' becomes "msg" only when it decodes to valid UTF-8.
 */
#include "fusion/fact_json.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/utf8.hpp"

namespace nucore {
namespace {

// An optional '-' then Base62 digits, in signed 64-bit arithmetic; an empty
// text, a lone '-', a foreign character or an overflow read as 0.
int64_t sensor_integer(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return 0;
  int64_t magnitude = 0;
  for (const char c : text) {
    const int digit = base62_digit(c);
    if (digit < 0) return 0;
    // Checked before multiplying, so magnitude * 62 + digit never exceeds the int64 maximum and
    // negating the result cannot overflow.
    if (magnitude > (std::numeric_limits<int64_t>::max() - digit) / 62) return 0;
    magnitude = magnitude * 62 + digit;
  }
  return negative ? -magnitude : magnitude;
}

// The text of a URL-safe Base64 field, when it decodes to valid UTF-8.
std::optional<std::string> decode_text(std::string_view b64) {
  auto bytes = base64_url_decode(b64);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

void add_head(JsonObject &fact, std::string_view head) {
  // Head "A.B.C": "id" is A, "s" is B, and C is the timestamp, cut at any fourth dot. With no dot
  // at all, nothing is added. With one dot, "s" runs to the end and there is no "t_raw".
  const size_t dot1 = head.find('.');
  if (dot1 == std::string_view::npos) return;
  const size_t dot2 = head.find('.', dot1 + 1);
  fact.add_string("id", head.substr(0, dot1));
  fact.add_string("s",
                  head.substr(dot1 + 1, dot2 == std::string_view::npos ? dot2 : dot2 - dot1 - 1));
  if (dot2 == std::string_view::npos) return;
  const size_t dot3 = head.find('.', dot2 + 1);
  const std::string_view ts =
      head.substr(dot2 + 1, dot3 == std::string_view::npos ? dot3 : dot3 - dot2 - 1);
  const auto bytes = base64_url_decode(ts);
  if (!bytes || bytes->size() < 6) return;
  uint64_t t_raw = 0;
  // The first six decoded bytes, big-endian, and any more ignored: bytes 00 00 00 00 01 02 give
  // 258.
  for (size_t i = 0; i < 6; ++i) t_raw = (t_raw << 8) | static_cast<uint8_t>((*bytes)[i]);
  fact.add_uint("t_raw", t_raw);
}

// A sensor segment "id>state.unit:value" as the keys "s<n>_id", "s<n>_s",
// "s<n>_u" and "s<n>_v"; false when the piece is none.
bool add_sensor(JsonObject &fact, uint32_t n, std::string_view piece) {
  const size_t gt = piece.find('>');
  if (gt == std::string_view::npos) return false;
  const std::string_view rest = piece.substr(gt + 1);
  // Split at the last ':', so a ':' inside the state or unit stays there; the unit is whatever
  // follows the first '.' of the state, or empty.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view state_unit = rest.substr(0, colon);
  const size_t dot = state_unit.find('.');
  const std::string_view state = state_unit.substr(0, dot);
  const std::string_view unit =
      dot == std::string_view::npos ? std::string_view() : state_unit.substr(dot + 1);
  const double value =
      static_cast<double>(sensor_integer(rest.substr(colon + 1))) / kFactValueDivisor;

  // 's', up to ten digits of a uint32, '_' and a tail of at most two bytes fill at most 14 bytes.
  // Each key_with call overwrites the tail, so each view is used before the next call: n = 12
  // gives "s12_id", then "s12_s".
  char key[16] = {'s'};  // "s" + at most 10 digits + "_id"
  const auto digits = std::to_chars(key + 1, key + 11, n);
  char *const suffix = digits.ptr;
  *suffix = '_';
  const auto key_with = [&](std::string_view tail) {
    std::memcpy(suffix + 1, tail.data(), tail.size());
    return std::string_view(key, static_cast<size_t>(suffix + 1 - key) + tail.size());
  };
  fact.add_string(key_with("id"), piece.substr(0, gt));
  fact.add_string(key_with("s"), state);
  fact.add_string(key_with("u"), unit);
  fact.add_double(key_with("v"), value);
  return true;
}

}  // namespace

JsonObject line_to_fact_json(std::string_view text) {
  JsonObject fact;
  // Without '@', the head is the whole text and no "msg" is added.
  const size_t at = text.find('@');
  const std::string_view head = text.substr(0, at);

  std::optional<std::string> url;
  std::optional<std::string_view> geohash;
  bool header_seen = false;
  uint32_t sensors = 0;
  size_t pos = 0;
  // The '<=' also visits the piece after the last '|'. Empty pieces, as between "||", are skipped,
  // so the head is the first non-empty piece.
  while (pos <= head.size()) {
    size_t bar = head.find('|', pos);
    if (bar == std::string_view::npos) bar = head.size();
    const std::string_view piece = head.substr(pos, bar - pos);
    pos = bar + 1;
    if (piece.empty()) continue;
    if (!header_seen) {
      header_seen = true;
      add_head(fact, piece);
    } else if (piece.front() == '#') {
      if (auto decoded = decode_text(piece.substr(1))) url = "https://" + *decoded;
    } else if (piece.front() == '&') {
      geohash = piece.substr(1);
    } else if (add_sensor(fact, sensors + 1, piece)) {
      ++sensors;
    }
  }
  // A text with no non-empty piece before '@' gives an empty object, even when a message follows.
  if (!header_seen) return fact;
  if (url) fact.add_string("url", *url);
  if (geohash) fact.add_string("geohash", *geohash);

  if (at != std::string_view::npos) {
    std::string_view message = text.substr(at + 1);
    // The message ends at the next '@'.
    message = message.substr(0, message.find('@'));
    // A line rebuilt from a template ends in '|' after the message text.
    while (!message.empty() && message.back() == '|') message.remove_suffix(1);
    if (auto decoded = decode_text(message)) fact.add_string("msg", *decoded);
  }
  return fact;
}

}  // namespace nucore
