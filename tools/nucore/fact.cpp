/*
 * Turns parsed JSON into facts, checks that each fact would come back unchanged from a receiver,
 * and writes facts out as JSON or as a big-endian binary record. fact_from_json builds on the
 * take_* helpers and only_members, so unknown, repeated or mistyped members are refused with a
 * named reason. FactChecker::problem first rejects NUL bytes, then judges state and unit texts
 * through kept verdicts, and finally lets the records header check the remaining fields with those
 * texts blanked. device_address, line_bound, wire_timestamp and wire_value predict what packets
 * and receivers carry, with scaled_integer following the compressor's rounding.
 */
#include "fact.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "brenvolquist_nucore_records.h"
#include "vocabulary.hpp"

namespace nucore::tool {
namespace {

// Most significant byte first, so 0x01020304 is written as the bytes 01 02 03 04.
void put_u32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Copies the double's bit pattern with memcpy and writes it most significant byte first, matching
// put_u32.
void put_f64(std::string &out, double v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((bits >> shift) & 0xFF);
}

// A 4-byte length followed by the raw bytes; there is no terminator, so embedded bytes of any
// value pass through.
void put_text(std::string &out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// An absent text is marked by the length 0xFFFFFFFF, which keeps it distinct from an empty text
// (length 0).
void put_optional_text(std::string &out, const std::optional<std::string> &text) {
  if (text) {
    put_text(out, *text);
  } else {
    put_u32(out, 0xFFFFFFFFu);
  }
}

// "\"name\" must be <expected>, not <what v is>"
std::string wrong_kind(std::string_view name, std::string_view expected, const JsonValue &v) {
  return "\"" + std::string(name) + "\" must be " + std::string(expected) + ", not " +
         std::string(kind_name(v.kind));
}

// Reads member `name` of an object as a string into out; absent leaves out
// as it is unless required.
bool take_string(const JsonValue &object, std::string_view name, bool required, std::string &out,
                 std::string &error) {
  // A member that is present but not a string fails even when it is optional, and that includes
  // JSON null, unlike take_optional_string.
  const JsonValue *v = object.find(name);
  if (v == nullptr) {
    if (required) error = "missing \"" + std::string(name) + "\"";
    return !required;
  }
  if (!v->is(JsonValue::Kind::kString)) {
    error = wrong_kind(name, "a string", *v);
    return false;
  }
  out = v->text;
  return true;
}

bool take_optional_string(const JsonValue &object, std::string_view name,
                          std::optional<std::string> &out, std::string &error) {
  const JsonValue *v = object.find(name);
  // Absent and null both leave out unset, so the fact's tail stays absent.
  if (v == nullptr || v->is(JsonValue::Kind::kNull)) return true;
  if (!v->is(JsonValue::Kind::kString)) {
    error = wrong_kind(name, "a string or null", *v);
    return false;
  }
  out = v->text;
  return true;
}

// Numbers are always required; there is no optional form.
bool take_number(const JsonValue &object, std::string_view name, double &out, std::string &error) {
  const JsonValue *v = object.find(name);
  if (v == nullptr) {
    error = "missing \"" + std::string(name) + "\"";
    return false;
  }
  if (!v->is(JsonValue::Kind::kNumber)) {
    error = wrong_kind(name, "a number", *v);
    return false;
  }
  out = v->number;
  return true;
}

// Members outside `known` are refused, so that a misspelt name is reported
// instead of silently dropped.
bool only_members(const JsonValue &object, std::initializer_list<std::string_view> known,
                  std::string_view where, std::string &error) {
  // Duplicate names are looked for only once every name is known, by a pairwise pass that is
  // quadratic in the member count.
  for (const auto &[name, value] : object.members) {
    bool found = false;
    for (const auto k : known) found = found || name == k;
    if (!found) {
      error = "unknown member \"" + name + "\"" + std::string(where);
      return false;
    }
  }
  for (size_t i = 0; i < object.members.size(); ++i) {
    for (size_t j = i + 1; j < object.members.size(); ++j) {
      if (object.members[i].name == object.members[j].name) {
        error = "member \"" + object.members[i].name + "\" given twice" + std::string(where);
        return false;
      }
    }
  }
  return true;
}

std::optional<Sensor> sensor_from_json(const JsonValue &value, size_t index, std::string &error) {
  const std::string where = " in sensor " + std::to_string(index + 1);
  if (!value.is(JsonValue::Kind::kObject)) {
    error = "sensor " + std::to_string(index + 1) + " must be an object";
    return std::nullopt;
  }
  if (!only_members(value, {"id", "state", "value", "unit"}, where, error)) return std::nullopt;
  Sensor sensor;
  // Stops at the first member that fails. The where suffix is added here, giving errors such as
  // "missing \"id\" in sensor 2"; only_members already added it itself.
  if (!take_string(value, "id", true, sensor.id, error) ||
      !take_string(value, "state", false, sensor.state, error) ||
      !take_number(value, "value", sensor.value, error) ||
      !take_string(value, "unit", false, sensor.unit, error)) {
    error += where;
    return std::nullopt;
  }
  return sensor;
}

// Each byte is taken as unsigned before the xor, so bytes above 0x7F do not sign-extend; the
// multiply wraps modulo 2^32.
uint32_t fnv1a32(std::string_view text) {
  uint32_t h = 2166136261u;
  for (const char c : text) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

// The literal 9223372036854775807.0 rounds to 2^63 as a double, so the >= test catches exactly the
// values the cast cannot hold. -2^63 itself fits, so the lower clamp is exact.
int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// The compressor's rounding: half to even within a narrow tie band.
int64_t scaled_integer(double x, double scale) {
  // An infinite or NaN product becomes 0.
  const double y = x * scale;
  if (!std::isfinite(y)) return 0;
  const double f = std::floor(y);
  const double d = y - f;
  // Only a fraction within 1e-12 of one half counts as a tie, and ties go to the even neighbour:
  // 2.5 gives 2, 3.5 gives 4, 2.6 gives 3. For -2.5, f is -3 and fmod(-3, 2) is -1, so the result
  // is -2.
  if (d < 0.499999999999) return saturate_i64(f);
  if (d > 0.500000000001) return saturate_i64(f + 1);
  return saturate_i64(std::fmod(f, 2.0) != 0 ? f + 1 : f);
}

}  // namespace

// Reports only the first separator found. For example, "a.b" against kDeviceSeparators names '.'.
std::optional<std::string> separator_problem(std::string_view text, std::string_view separators) {
  const size_t at = text.find_first_of(separators);
  if (at != std::string_view::npos) {
    return "must not contain '" + std::string(1, text[at]) +
           "' (it separates the fields of a compact line)";
  }
  if (text.find('\x01') != std::string_view::npos || text.find("{TS}") != std::string_view::npos) {
    return "must not contain the byte 0x01 or \"{TS}\" (template placeholders)";
  }
  return std::nullopt;
}

// Errors from take_* carry no field prefix beyond the member name. A missing sensors member leaves
// the list empty, and a null src_aid leaves the address to be derived.
std::optional<Fact> fact_from_json(const JsonValue &value, std::string &error) {
  if (!value.is(JsonValue::Kind::kObject)) {
    error = "a fact is a JSON object, not " + std::string(kind_name(value.kind));
    return std::nullopt;
  }
  if (!only_members(
          value,
          {"device_id", "device_state", "timestamp", "sensors", "geohash", "url", "msg", "src_aid"},
          "", error)) {
    return std::nullopt;
  }
  Fact fact;
  if (!take_string(value, "device_id", true, fact.device_id, error) ||
      !take_string(value, "device_state", false, fact.device_state, error) ||
      !take_number(value, "timestamp", fact.timestamp, error) ||
      !take_optional_string(value, "geohash", fact.geohash, error) ||
      !take_optional_string(value, "url", fact.url, error) ||
      !take_optional_string(value, "msg", fact.msg, error)) {
    return std::nullopt;
  }
  if (const JsonValue *sensors = value.find("sensors"); sensors != nullptr) {
    if (!sensors->is(JsonValue::Kind::kArray)) {
      error = wrong_kind("sensors", "an array", *sensors);
      return std::nullopt;
    }
    for (size_t i = 0; i < sensors->elements.size(); ++i) {
      auto sensor = sensor_from_json(sensors->elements[i], i, error);
      if (!sensor) return std::nullopt;
      fact.sensors.push_back(std::move(*sensor));
    }
  }
  if (const JsonValue *aid = value.find("src_aid");
      aid != nullptr && !aid->is(JsonValue::Kind::kNull)) {
    // The range check comes before the cast, so the value always fits in uint32_t.
    if (!aid->is(JsonValue::Kind::kNumber) || !aid->integral || aid->number < 0 ||
        aid->number > 4294967295.0) {
      error = "\"src_aid\" must be a whole number from 0 to 4294967295";
      return std::nullopt;
    }
    fact.src_aid = static_cast<uint32_t>(aid->number);
  }
  return fact;
}

namespace {

// "sensors[1].unit": the field names of the records header.
std::string sensor_field(size_t index, std::string_view member) {
  // Sensors are numbered from 1, so sensor_field(0, "unit") gives "sensors[1].unit".
  return "sensors[" + std::to_string(index + 1) + "]." + std::string(member);
}

std::string message(const bq_error &error) {
  return std::string(error.field) + " " + error.reason;
}

constexpr size_t kKeptVerdicts = 4096;

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

// NUL bytes are checked first because every text reaches the header as a C string, and a NUL would
// end it early without any error. State and unit texts are then judged through the kept verdicts.
// The final header call sees those texts blanked, so each verdict is reached only once per
// distinct text.
std::optional<std::string> FactChecker::problem(const Fact &fact) {
  const bq_vocabulary &v = vocabulary_.c_view();
  // The texts go to the header's checks as C strings.
  auto nul = [](std::string_view text, const std::string &field) -> std::optional<std::string> {
    if (has_nul(text)) return field + " must not contain the byte 0";
    return std::nullopt;
  };
  if (auto bad = nul(fact.device_id, "device_id")) return bad;
  if (auto bad = nul(fact.device_state, "device_state")) return bad;
  for (size_t i = 0; i < fact.sensors.size(); ++i) {
    const Sensor &s = fact.sensors[i];
    if (auto bad = nul(s.id, sensor_field(i, "id"))) return bad;
    if (auto bad = nul(s.state, sensor_field(i, "state"))) return bad;
    if (auto bad = nul(s.unit, sensor_field(i, "unit"))) return bad;
  }
  for (const auto &[text, name] : {std::pair{&fact.geohash, "geohash"}, std::pair{&fact.url, "url"},
                                   std::pair{&fact.msg, "msg"}}) {
    if (*text) {
      if (auto bad = nul(**text, name)) return bad;
    }
  }
  // A state or unit text: its verdict is kept, the field named each time.
  auto code_text = [&](std::unordered_map<std::string, std::string> &seen, int kind,
                       const std::string &text,
                       const std::string &field) -> std::optional<std::string> {
    // A verdict is stored as "" when the text comes back and as the header's reason otherwise.
    // Kind 0 judges state texts; kind 1 judges unit texts.
    auto it = seen.find(text);
    if (it == seen.end()) {
      // Bounded memory over any stream: texts that never repeat (a counter
      // in a state) start the kept verdicts afresh now and then.
      if (seen.size() >= kKeptVerdicts) seen.clear();
      bq_error error{};
      const bool ok = bq_code_text_ok(&v, kind, "", text.c_str(), &error) != 0;
      it = seen.emplace(text, ok ? "" : std::string(error.reason)).first;
    }
    if (it->second.empty()) return std::nullopt;
    return field + " " + it->second;
  };

  // These hold pointers into the fact's own strings, so they are valid only while the fact lives
  // and is unchanged.
  std::vector<bq_sensor> sensors;
  sensors.reserve(fact.sensors.size());
  for (const Sensor &s : fact.sensors) {
    sensors.push_back({s.id.c_str(), s.state.c_str(), s.value, s.unit.c_str()});
  }
  // The header checks everything; the state and unit texts, checked first
  // through the kept verdicts, then pass as texts known to come back.
  if (auto bad = code_text(states_, 0, fact.device_state, "device_state")) return bad;
  for (size_t i = 0; i < fact.sensors.size(); ++i) {
    if (auto bad = code_text(states_, 0, fact.sensors[i].state, sensor_field(i, "state"))) {
      return bad;
    }
    if (auto bad = code_text(units_, 1, fact.sensors[i].unit, sensor_field(i, "unit"))) return bad;
  }
  bq_vocabulary plain = v;  // the code texts are settled: check the rest alone
  plain.unit_count = plain.state_count = 0;
  for (bq_sensor &s : sensors) {
    s.state = "";
    s.unit = "";
  }
  // The device state is passed as "" because it was already judged through states_.
  const bq_fact c_fact = {fact.device_id.c_str(),
                          "",
                          fact.timestamp,
                          sensors.data(),
                          sensors.size(),
                          fact.geohash ? fact.geohash->c_str() : nullptr,
                          fact.url ? fact.url->c_str() : nullptr,
                          fact.msg ? fact.msg->c_str() : nullptr};
  bq_error error{};
  // A return of 0 from bq_fact_check means failure; the reason comes back in error.
  if (bq_fact_check(&c_fact, &plain, &error) == 0) return message(error);
  return std::nullopt;
}

// A fresh checker per call keeps no verdicts between facts; for a stream, reuse a FactChecker
// instead.
std::optional<std::string> fact_problem(const Fact &fact, const Vocabulary &vocabulary) {
  FactChecker checker(vocabulary);
  return checker.problem(fact);
}

// Tails and src_aid are written only when present, so reading the output back through
// fact_from_json leaves them absent, not null.
void append_fact_json(std::string &out, const Fact &fact) {
  out += "{\"device_id\":";
  append_json_string(out, fact.device_id);
  out += ",\"device_state\":";
  append_json_string(out, fact.device_state);
  out += ",\"timestamp\":";
  append_json_number(out, fact.timestamp);
  out += ",\"sensors\":[";
  for (size_t i = 0; i < fact.sensors.size(); ++i) {
    const Sensor &s = fact.sensors[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    append_json_string(out, s.id);
    out += ",\"state\":";
    append_json_string(out, s.state);
    out += ",\"value\":";
    append_json_double(out, s.value);
    out += ",\"unit\":";
    append_json_string(out, s.unit);
    out += '}';
  }
  out += ']';
  const std::pair<const char *, const std::optional<std::string> *> tails[] = {
      {"geohash", &fact.geohash}, {"url", &fact.url}, {"msg", &fact.msg}};
  for (const auto &[name, text] : tails) {
    if (!*text) continue;
    out += ",\"";
    out += name;
    out += "\":";
    append_json_string(out, **text);
  }
  if (fact.src_aid) {
    out += ",\"src_aid\":";
    out += std::to_string(*fact.src_aid);
  }
  out += '}';
}

// The field order here is the record's layout; reordering these calls would change what the reader
// takes each field to be.
void append_fact_record(std::string &out, const Fact &fact) {
  put_text(out, fact.device_id);
  put_text(out, fact.device_state);
  put_f64(out, fact.timestamp);
  put_u32(out, static_cast<uint32_t>(fact.sensors.size()));
  for (const Sensor &s : fact.sensors) {
    put_text(out, s.id);
    put_text(out, s.state);
    put_f64(out, s.value);
    put_text(out, s.unit);
  }
  put_optional_text(out, fact.geohash);
  put_optional_text(out, fact.url);
  put_optional_text(out, fact.msg);
}

// from_chars accepts neither a sign nor spaces. For example, "0042" gives 42, while "4294967296"
// overflows and "-1" or "" fail; those ids fall back to the hash.
uint32_t device_address(const Fact &fact) {
  if (fact.src_aid) return *fact.src_aid;
  const std::string &id = fact.device_id;
  uint32_t number = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), number);
  if (!id.empty() && ec == std::errc() && end == id.data() + id.size()) return number;
  return fnv1a32(id);
}

// Each state is counted at no less than the longest code, since it may travel as a code. Worked
// examples: base64(10) is (42 / 3) + 2 = 16; unit("m/s") with longest_code 2 is 1 + (16 + 3 + 1) +
// (16 + 3 + 1) = 41.
size_t line_bound(const Fact &fact, size_t longest_code) {
  auto state = [&](const std::string &s) { return std::max(s.size(), longest_code); };
  auto unit = [&](std::string_view text) {
    // Each '/'-piece: a multiplier of up to 12 characters and ',', the code
    // or the name with a two-letter prefix, the exponent digits, a '/'.
    size_t size = 1;
    for (;;) {
      const size_t slash = text.find('/');
      const size_t piece = std::min(slash, text.size());
      size += 16 + std::max(longest_code, piece + 2) + piece;
      if (slash == std::string_view::npos) break;
      text.remove_prefix(slash + 1);
    }
    return size;
  };
  auto base64 = [](size_t n) { return (n * 4 + 2) / 3 + 2; };
  size_t size = fact.device_id.size() + state(fact.device_state) + 11;
  for (const Sensor &s : fact.sensors) size += s.id.size() + state(s.state) + unit(s.unit) + 17;
  if (fact.geohash) size += fact.geohash->size() + 2;
  if (fact.url) size += base64(fact.url->size());
  if (fact.msg) size += base64(fact.msg->size());
  return size + 16;
}

uint64_t wire_timestamp(double timestamp, bool ts_to_ms) {
  double t = timestamp;
  // With ts_to_ms, a timestamp below 1e11 is taken as seconds, so 1700000000 becomes
  // 1700000000000.
  if (ts_to_ms && t < 1e11) t *= 1000;
  uint64_t whole = 0;
  if (std::isnan(t) || t <= 0) {
    whole = 0;
  } else if (t >= 18446744073709551616.0) {
    whole = UINT64_MAX;
  } else {
    whole = static_cast<uint64_t>(t);
  }
  // Only the low 48 bits are kept, so larger timestamps wrap around.
  return whole & 0xFFFFFFFFFFFFull;
}

// The result is always divided by 10^4, whatever the scale. For example, 21.5 with scale_exp 4
// becomes 215000 and reads back as 21.5, while with scale_exp 2 it becomes 2150 and reads back as
// 0.215.
double wire_value(double value, uint32_t scale_exp) {
  int64_t scale = 1;
  for (uint32_t i = 0; i < scale_exp; ++i) scale *= 10;
  return static_cast<double>(scaled_integer(value, static_cast<double>(scale))) / 10000.0;
}

}  // namespace nucore::tool
