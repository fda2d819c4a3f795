#include "line/fact_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "common/byte_scan.hpp"
#include "common/decimal_text.hpp"
#include "common/same_bytes.hpp"
#include "common/text_appender.hpp"
#include "common/utf8.hpp"
#include "json/json_writer.hpp"
#include "line/grammar.hpp"
#include "line/timestamp_text.hpp"

namespace nucore {
namespace {

// The Base62 digit of each byte, or -1.
constexpr std::array<int8_t, 256> kDigits = [] {
  std::array<int8_t, 256> t{};
  for (size_t c = 0; c < t.size(); ++c)
    t[c] = static_cast<int8_t>(base62_digit(static_cast<char>(c)));
  return t;
}();

// An optional '-' then Base62 digits, in signed 64-bit arithmetic; an empty
// text, a lone '-', a foreign character or an overflow read as 0.
int64_t sensor_integer(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return 0;
  int64_t magnitude = 0;
  // Ten digits stay below 62^10 < 2^63: no overflow to watch for.
  if (text.size() <= 10) {
    int foreign = 0;
    for (const char c : text) {
      const int digit = kDigits[static_cast<unsigned char>(c)];
      foreign |= digit;
      magnitude = magnitude * 62 + (digit & 63);
    }
    if (foreign < 0) return 0;
    return negative ? -magnitude : magnitude;
  }
  for (const char c : text) {
    const int digit = kDigits[static_cast<unsigned char>(c)];
    if (digit < 0) return 0;
    if (__builtin_mul_overflow(magnitude, int64_t{62}, &magnitude) ||
        __builtin_add_overflow(magnitude, int64_t{digit}, &magnitude))
      return 0;
  }
  return negative ? -magnitude : magnitude;
}

// The text of a URL-safe Base64 field, when it decodes to valid UTF-8.
std::optional<std::string> decode_text(std::string_view b64) {
  auto bytes = base64_url_decode(b64);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// A sensor segment "id>state.unit:value".
struct SensorParts {
  std::string_view id;
  std::string_view state;
  std::string_view unit;
  int64_t value;  // in units of 1/10000
};

// The parts of a sensor segment, or nothing when the piece is none.
std::optional<SensorParts> sensor_parts(std::string_view piece) {
  const size_t gt = piece.find(kSensorMark);
  if (gt == std::string_view::npos) return std::nullopt;
  const std::string_view rest = piece.substr(gt + 1);
  const size_t colon = rest.rfind(kValueMark);
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view state_unit = rest.substr(0, colon);
  const size_t dot = state_unit.find(kFieldDot);
  return SensorParts{
      piece.substr(0, gt), state_unit.substr(0, dot),
      dot == std::string_view::npos ? std::string_view() : state_unit.substr(dot + 1),
      sensor_integer(rest.substr(colon + 1))};
}

// What a line says besides its sensors. The pieces before the first '@' are
// split at '|': the first non-empty one is the head "<id>.<s>.<ts>..." (id
// and s when it has a '.', t_raw when its third part decodes to at least six
// bytes), later '#' and '&' ones the url and geohash (the last of each
// wins), the others sensors when they parse. The message is the text after
// the '@' up to the next one, without the '|' a rebuilt line ends in.
struct LineFacts {
  bool has_head = false;  // nothing else is set without one
  bool has_id = false;
  std::string_view id;
  std::string_view state;
  std::optional<uint64_t> t_raw;
  std::optional<std::string> url;
  std::optional<std::string_view> geohash;
  std::optional<std::string> msg;
};

void read_head(std::string_view head, LineFacts &facts) {
  const size_t dot1 = head.find(kFieldDot);
  if (dot1 == std::string_view::npos) return;
  const size_t dot2 = head.find(kFieldDot, dot1 + 1);
  facts.has_id = true;
  facts.id = head.substr(0, dot1);
  facts.state = head.substr(dot1 + 1, dot2 == std::string_view::npos ? dot2 : dot2 - dot1 - 1);
  if (dot2 == std::string_view::npos) return;
  const size_t dot3 = head.find(kFieldDot, dot2 + 1);
  const std::string_view ts =
      head.substr(dot2 + 1, dot3 == std::string_view::npos ? dot3 : dot3 - dot2 - 1);
  facts.t_raw = read_timestamp_text(ts);
}

// The line's facts; each sensor, in order, goes to on_sensor.
template <typename OnSensor>
LineFacts read_line(std::string_view text, OnSensor &&on_sensor) {
  LineFacts facts;
  const size_t at = text.find(kMessageMark);
  const std::string_view pieces = text.substr(0, at);
  size_t pos = 0;
  while (pos <= pieces.size()) {
    size_t bar = pieces.find(kSegmentEnd, pos);
    if (bar == std::string_view::npos) bar = pieces.size();
    const std::string_view piece = pieces.substr(pos, bar - pos);
    pos = bar + 1;
    if (piece.empty()) continue;
    if (!facts.has_head) {
      facts.has_head = true;
      read_head(piece, facts);
    } else if (piece.front() == kUrlMark) {
      if (auto decoded = decode_text(piece.substr(1)))
        facts.url = std::string(kUrlScheme) + *decoded;
    } else if (piece.front() == kGeohashMark) {
      facts.geohash = piece.substr(1);
    } else if (const auto sensor = sensor_parts(piece)) {
      on_sensor(*sensor);
    }
  }
  if (facts.has_head && at != std::string_view::npos) {
    std::string_view message = text.substr(at + 1);
    message = message.substr(0, message.find(kMessageMark));
    while (!message.empty() && message.back() == kSegmentEnd) message.remove_suffix(1);
    facts.msg = decode_text(message);
  }
  return facts;
}

// Sensor keys sort by their number's digits followed by '_': in counting
// order up to 9 sensors, "s10_" before "s1_" beyond. Fills order with the
// sensor indexes (from 0) in key order. As '_' sorts after every digit, a
// number's key follows the keys of all numbers it is a decimal prefix of:
// the order is a walk of the numbers' decimal tree, each number after its
// ten subtrees, made in one pass without comparing keys.
void put_after_longer(uint64_t number, std::span<uint32_t> order, size_t &next) {
  for (uint64_t longer = number * 10; longer < number * 10 + 10 && longer <= order.size(); ++longer)
    put_after_longer(longer, order, next);
  order[next++] = static_cast<uint32_t>(number - 1);
}

void sensor_key_order(std::span<uint32_t> order) {
  if (order.size() < 10) {
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    return;
  }
  size_t next = 0;
  for (uint64_t first = 1; first <= 9; ++first) put_after_longer(first, order, next);
}

// ---- The one-pass writer ----

// Bytes of a JSON string that need an escape: '"', '\\' and those below 0x20,
// looked for eight at a time.
bool needs_escape(std::string_view text) {
  return any_marked(text, [](uint64_t w) {
    return bytes_below_space(w) | bytes_equal(w, '"') | bytes_equal(w, '\\');
  });
}

void put_json_string(TextAppender &out, std::string_view text) {
  if (needs_escape(text)) {
    append_json_string(out.flushed(), text);
    return;
  }
  out.put_quoted(text);
}

void put_json_uint(TextAppender &out, uint64_t value) {
  char *p = out.reserve(kMaxDecimalDigits);
  out.advance(static_cast<size_t>(write_decimal(p, value) - p));
}

// The value k / 10000 as append_json_double writes it. While |k| < 10^15 the
// quotient lies below 2^37, where doubles are closer together than 10^-4, so
// the exact decimal of k / 10000 (trailing zeros dropped) is the shortest
// text that reads back as the double: it is written from k's digits.
constexpr int64_t kExactValueLimit = 1'000'000'000'000'000;
constexpr size_t kExactValueBytes = 1 + kMaxDecimalDigits + 5;  // '-', digits, '.', four

bool exact_value(int64_t k) {
  return k > -kExactValueLimit && k < kExactValueLimit;
}

// Writes an exact value at p (room for kExactValueBytes); returns the end.
char *write_exact_value(char *p, int64_t k) {
  const uint64_t m = k < 0 ? static_cast<uint64_t>(-k) : static_cast<uint64_t>(k);
  if (k < 0) *p++ = '-';
  p = write_decimal(p, m / 10000);
  *p++ = '.';
  const auto fraction = static_cast<uint32_t>(m % 10000);
  if (fraction == 0) {
    *p++ = '0';
    return p;
  }
  // Four digits, the zeros at the end left out (the fraction is not zero).
  const uint32_t high = fraction / 100;
  const uint32_t low = fraction % 100;
  write_two_digits(p, high);
  write_two_digits(p + 2, low);
  if (low != 0) return p + (low % 10 != 0 ? 4 : 3);
  return p + (high % 10 != 0 ? 2 : 1);
}

void put_sensor_value(TextAppender &out, int64_t k) {
  if (!exact_value(k)) {
    append_json_double(out.flushed(), static_cast<double>(k) / kFactValueDivisor);
    return;
  }
  char *const start = out.reserve(kExactValueBytes);
  out.advance(static_cast<size_t>(write_exact_value(start, k) - start));
}

// Starts a member: the comma before every member but the first, then the
// quoted key and ':' (given whole, as "\"key\":"; keys need no escape).
class MemberWriter {
 public:
  explicit MemberWriter(TextAppender &out) : out_(out) {}
  TextAppender &key(std::string_view quoted_key) {
    if (!first_) out_.put(',');
    first_ = false;
    out_.put(quoted_key);
    return out_;
  }

 private:
  TextAppender &out_;
  bool first_ = true;
};

void put_sensor(MemberWriter &members, uint32_t n, const SensorParts &sensor) {
  char key[24] = {'"', 's'};  // "s + at most 10 digits + _id":
  char *const suffix = std::to_chars(key + 2, key + 12, n).ptr;
  *suffix = '_';
  const auto key_with = [&](std::string_view tail) {
    std::memcpy(suffix + 1, tail.data(), tail.size());
    return std::string_view(key, static_cast<size_t>(suffix + 1 - key) + tail.size());
  };
  put_json_string(members.key(key_with("id\":")), sensor.id);
  put_json_string(members.key(key_with("s\":")), sensor.state);
  put_json_string(members.key(key_with("u\":")), sensor.unit);
  put_sensor_value(members.key(key_with("v\":")), sensor.value);
}

}  // namespace

void append_fact_json(std::string_view text, std::string_view packet_meta, std::string &out) {
  SensorParts inline_sensors[16];
  std::vector<SensorParts> more_sensors;
  uint32_t sensors = 0;
  const LineFacts facts = read_line(text, [&](const SensorParts &sensor) {
    if (sensors < std::size(inline_sensors)) {
      inline_sensors[sensors] = sensor;
    } else {
      more_sensors.push_back(sensor);
    }
    ++sensors;
  });
  const auto sensor_at = [&](uint32_t i) -> const SensorParts & {
    return i < std::size(inline_sensors) ? inline_sensors[i]
                                         : more_sensors[i - std::size(inline_sensors)];
  };
  uint32_t order_inline[16];
  std::vector<uint32_t> order_more;
  std::span<uint32_t> order(order_inline, sensors);
  if (sensors > std::size(order_inline)) {
    order_more.resize(sensors);
    order = order_more;
  }
  sensor_key_order(order);

  TextAppender appender(out);
  appender.put('{');
  MemberWriter members(appender);
  members.key("\"__packet_meta__\":").put(packet_meta);
  if (facts.geohash) put_json_string(members.key("\"geohash\":"), *facts.geohash);
  if (facts.has_id) put_json_string(members.key("\"id\":"), facts.id);
  if (facts.msg) put_json_string(members.key("\"msg\":"), *facts.msg);
  if (facts.has_id) put_json_string(members.key("\"s\":"), facts.state);
  for (const uint32_t i : order) put_sensor(members, i + 1, sensor_at(i));
  if (facts.t_raw) put_json_uint(members.key("\"t_raw\":"), *facts.t_raw);
  if (facts.url) put_json_string(members.key("\"url\":"), *facts.url);
  appender.put('}');
}

void plan_fact(std::string_view sig, FactPlan &plan) {
  // The plan's strings keep their storage: a receiver of many devices makes
  // plans again and again in the places of others.
  plan.usable = false;
  plan.head.clear();
  for (FactPlan::Sensor &sensor : plan.sensors) sensor.memo_first = sensor.memo_second = false;
  if (sig.find(kMessageMark) != std::string_view::npos || !is_valid_utf8(sig)) return;
  const size_t first_bar = sig.find(kSegmentEnd);
  const std::string_view head = sig.substr(0, first_bar);
  // The head: <id>.<s>.{TS} with the line's first "{TS}" as its third part.
  const size_t ts_pos = sig.find(kTsPlaceholder);
  const size_t dot1 = head.find(kFieldDot);
  if (head.empty() || ts_pos == std::string_view::npos || dot1 == std::string_view::npos ||
      head.find(kValuePlaceholder) != std::string_view::npos)
    return;
  const size_t dot2 = head.find(kFieldDot, dot1 + 1);
  if (dot2 == std::string_view::npos || ts_pos != dot2 + 1) return;
  const std::string_view third = head.substr(dot2 + 1);
  if (third.substr(0, third.find(kFieldDot)) != kTsPlaceholder) return;

  // The other pieces: empty, or "<name>>" 0x01 ":" 0x01 with a name that
  // holds no '>' or placeholder and starts no tail.
  static constexpr char kSlots[4] = {kSensorMark, kSensorSlots[0], kSensorSlots[1],
                                     kSensorSlots[2]};
  const std::string_view slots(kSlots, std::size(kSlots));
  std::vector<std::string_view> names;
  size_t pos = first_bar == std::string_view::npos ? sig.size() : first_bar + 1;
  while (pos < sig.size()) {
    size_t bar = sig.find(kSegmentEnd, pos);
    if (bar == std::string_view::npos) bar = sig.size();
    const std::string_view piece = sig.substr(pos, bar - pos);
    pos = bar + 1;
    if (piece.empty()) continue;
    if (piece.size() < slots.size() || !piece.ends_with(slots)) return;
    const std::string_view name = piece.substr(0, piece.size() - slots.size());
    if (name.find(kSensorMark) != std::string_view::npos ||
        name.find(kValuePlaceholder) != std::string_view::npos ||
        (!name.empty() && (name.front() == kUrlMark || name.front() == kGeohashMark)))
      return;
    names.push_back(name);
  }

  // The constant text, written once: the members after the packet header
  // up to the first sensor, and the keys and names around each sensor's
  // values.
  plan.head.append(",\"id\":");
  append_json_string(plan.head, head.substr(0, dot1));
  plan.head.append(",\"s\":");
  append_json_string(plan.head, head.substr(dot1 + 1, dot2 - dot1 - 1));
  std::vector<uint32_t> order(names.size());
  sensor_key_order(order);
  plan.sensors.resize(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const uint32_t i = order[k];
    FactPlan::Sensor &sensor = plan.sensors[k];
    sensor.slot = 2 * size_t{i};
    char key[24] = {',', '"', 's'};  // ,"s + at most 10 digits + _
    char *const end = std::to_chars(key + 3, key + 13, i + 1).ptr;
    *end = '_';
    const std::string_view prefix(key, static_cast<size_t>(end + 1 - key));
    const auto assign_key = [&prefix](std::string &text, std::string_view tail) {
      text.assign(prefix);
      text.append(tail);
    };
    assign_key(sensor.before_state, "id\":");
    append_json_string(sensor.before_state, names[i]);
    sensor.before_state.append(prefix);
    sensor.before_state.append("s\":");
    assign_key(sensor.before_unit, "u\":");
    assign_key(sensor.before_value, "v\":");
  }
  plan.usable = true;
}

namespace {

// What a byte of a value means to the planned writer, as bits: it would
// move a piece boundary or the message mark ('|', '@'); it is a ':'; it
// needs a JSON escape ('"', '\\', below 0x20); it is not ASCII.
constexpr uint8_t kMovesPiece = 1;
constexpr uint8_t kColon = 2;
constexpr uint8_t kEscaped = 4;
constexpr uint8_t kNotAscii = 8;
constexpr std::array<uint8_t, 256> kValueBytes = [] {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = kEscaped;
  for (size_t c = 0x80; c < 0x100; ++c) t[c] = kNotAscii;
  t[kSegmentEnd] = t[kMessageMark] = kMovesPiece;
  t[kValueMark] = kColon;
  t['"'] = t['\\'] = kEscaped;
  return t;
}();

// The bits of every byte of a value, read once (values are a few bytes).
uint8_t value_bytes(std::string_view v) {
  uint8_t bits = 0;
  for (const char c : v) bits |= kValueBytes[static_cast<unsigned char>(c)];
  return bits;
}

// A value that keeps the plan's layout, as its bits say: no byte that would
// move a piece boundary or the message mark, and for a second value no ':'
// (the last ':' of a segment must stay the signature's); and valid UTF-8.
bool keeps_plan(std::string_view v, uint8_t bits, bool second) {
  if ((bits & (second ? kMovesPiece | kColon : kMovesPiece)) != 0) return false;
  return (bits & kNotAscii) == 0 || is_valid_utf8(v);
}

void put_value_string(TextAppender &out, std::string_view text, uint8_t bits) {
  if ((bits & kEscaped) != 0) {
    append_json_string(out.flushed(), text);
    return;
  }
  out.put_quoted(text);
}

// The text of the sensor's first value (state and unit) from before_state up
// to its number, when the value keeps the plan's layout.
bool remember_first(FactPlan::Sensor &sensor, std::string_view state_unit) {
  const uint8_t bits = value_bytes(state_unit);
  if (!keeps_plan(state_unit, bits, false)) return false;
  const size_t dot = state_unit.find(kFieldDot);
  sensor.memo_first = false;  // until both texts are whole
  sensor.first_text.clear();
  {
    TextAppender text(sensor.first_text);
    text.put(sensor.before_state);
    put_value_string(text, state_unit.substr(0, dot), bits);
    text.put(sensor.before_unit);
    put_value_string(
        text, dot == std::string_view::npos ? std::string_view() : state_unit.substr(dot + 1),
        bits);
    text.put(sensor.before_value);
  }
  assign_bytes(sensor.first, state_unit);
  sensor.memo_first = true;
  return true;
}

// The number of the sensor's second value, when it keeps the plan's layout.
bool remember_second(FactPlan::Sensor &sensor, std::string_view number) {
  if (!keeps_plan(number, value_bytes(number), true)) return false;
  const int64_t k = sensor_integer(number);
  sensor.memo_second = false;  // until both texts are whole
  std::string &text = sensor.second_text;
  if (exact_value(k)) {
    // Written in place: a copy from a scratch buffer would load bytes just
    // stored one or two at a time, which the processor cannot forward.
    if (text.size() < kExactValueBytes) text.resize(kExactValueBytes);
    sensor.second_size = static_cast<size_t>(write_exact_value(text.data(), k) - text.data());
  } else {
    text.clear();
    append_json_double(text, static_cast<double>(k) / kFactValueDivisor);
    sensor.second_size = text.size();
  }
  assign_bytes(sensor.second, number);
  sensor.memo_second = true;
  return true;
}

// The texts of an answer around the packet header object and the timestamp.
constexpr std::string_view kOpen = "{\"__packet_meta__\":";
constexpr std::string_view kTimestamp = ",\"t_raw\":";

}  // namespace

size_t prepare_planned_fact(FactPlan &plan, const PackedValues &values, size_t meta_size,
                            size_t ts_digits) {
  if (!plan.usable || values.size() != 2 * plan.sensors.size()) return 0;
  // Every value is checked (and its text made) before anything is written.
  size_t size = kOpen.size() + meta_size + plan.head.size() + kTimestamp.size() + ts_digits + 1;
  for (FactPlan::Sensor &sensor : plan.sensors) {
    const std::string_view state_unit = values[sensor.slot];
    const std::string_view number = values[sensor.slot + 1];
    if (!(sensor.memo_first && same_bytes(state_unit, sensor.first)) &&
        !remember_first(sensor, state_unit))
      return 0;
    if (!(sensor.memo_second && same_bytes(number, sensor.second)) &&
        !remember_second(sensor, number))
      return 0;
    size += sensor.first_text.size() + sensor.second_size;
  }
  return size;
}

char *write_planned_fact(const FactPlan &plan, const AnswerStamp &stamp, char *p) {
  const auto put = [&p](std::string_view text) {
    copy_text(p, text.data(), text.size());
    p += text.size();
  };
  // The last eight digits, made once for both places.
  const uint64_t low8 = stamp.split ? eight_digits_word(stamp.low8) : 0;
  put(kOpen);
  put(stamp.meta);
  if (stamp.split) {
    std::memcpy(p, &low8, 8);
    p[8] = '}';
    p += 9;
  }
  put(plan.head);
  for (const FactPlan::Sensor &sensor : plan.sensors) {
    put(sensor.first_text);
    put(std::string_view(sensor.second_text.data(), sensor.second_size));
  }
  put(kTimestamp);
  put(stamp.ts);
  if (stamp.split) {
    std::memcpy(p, &low8, 8);
    p += 8;
  }
  *p++ = '}';
  return p;
}

bool append_planned_fact(FactPlan &plan, std::span<const std::string_view> values,
                         uint64_t timestamp_raw, std::string_view packet_meta, std::string &out) {
  char digits[kMaxDecimalDigits];
  const std::string_view ts(digits,
                            static_cast<size_t>(write_decimal(digits, timestamp_raw) - digits));
  std::string packed;
  const size_t n = pack_values(values, packed);
  const size_t size =
      prepare_planned_fact(plan, PackedValues(packed.data(), n), packet_meta.size(), ts.size());
  if (size == 0) return false;
  const size_t start = out.size();
  out.resize(start + size);
  write_planned_fact(plan, AnswerStamp{packet_meta, ts}, out.data() + start);
  return true;
}

}  // namespace nucore
