/*
 * Compares a receiver's decoded JSON answer with the fact that was sent, and describes the first
 * difference, or returns nullopt when they agree. Expected values are derived the way the wire
 * carries them: state and unit codes come from the vocabulary, the 48-bit timestamp from
 * wire_timestamp and sensor values from wire_value. Sensor member names are built once per sensor
 * number by sensor_key.
 */
#include "fact_check.hpp"

#include <array>
#include <vector>

#include "json.hpp"

namespace nucore::tool {
namespace {

// "s1_id", "s1_s", "s1_u", "s1_v" for sensor 1, built once per sensor number.
const std::string &sensor_key(size_t n, size_t field) {
  // Grows to cover sensor number n, which counts from 1. Field 0 to 3 selects the id, state, unit
  // or value key.
  static std::vector<std::array<std::string, 4>> keys;
  while (keys.size() < n) {
    const std::string s = "s" + std::to_string(keys.size() + 1);
    keys.push_back({s + "_id", s + "_s", s + "_u", s + "_v"});
  }
  return keys[n - 1][field];
}

std::string json_text(double v) {
  std::string out;
  append_json_double(out, v);
  return out;
}

}  // namespace

std::optional<std::string> answer_mismatch(std::string_view answer, const Fact &fact, uint32_t aid,
                                           const Vocabulary &vocabulary) {
  std::string error;
  const auto decoded = parse_json(answer, error);
  if (!decoded || !decoded->is(JsonValue::Kind::kObject)) {
    return "the receiver's answer is not a JSON object: " + std::string(answer);
  }
  if (decoded->find("error") != nullptr) return "the receiver answered " + std::string(answer);

  const JsonValue *meta = decoded->find("__packet_meta__");
  if (meta == nullptr) return std::string("no \"__packet_meta__\" in the answer");
  const JsonValue *source = meta->find("source_aid");
  // The address is compared as a number, and the message quotes the member's raw text.
  if (source == nullptr || source->number != aid) {
    return "the packet names device " + (source ? source->text : "none") + ", expected " +
           std::to_string(aid);
  }

  auto text_is = [&](std::string_view key,
                     std::string_view expected) -> std::optional<std::string> {
    const JsonValue *v = decoded->find(key);
    if (v == nullptr)
      return std::string(key) + " is missing, expected \"" + std::string(expected) + "\"";
    if (!v->is(JsonValue::Kind::kString) || v->text != expected) {
      return std::string(key) + " is " +
             (v->is(JsonValue::Kind::kString) ? "\"" + v->text + "\"" : v->text) + ", expected \"" +
             std::string(expected) + "\"";
    }
    return std::nullopt;
  };
  auto number_is = [&](std::string_view key, double expected) -> std::optional<std::string> {
    const JsonValue *v = decoded->find(key);
    // Values are compared for exact equality, so the expected value must be rounded exactly as the
    // receiver rounds it; that is why wire_value is used.
    if (v == nullptr || !v->is(JsonValue::Kind::kNumber) || v->number != expected) {
      return std::string(key) + " is " + (v ? v->text : std::string("missing")) + ", expected " +
             json_text(expected);
    }
    return std::nullopt;
  };

  if (auto bad = text_is("id", fact.device_id)) return bad;
  // The device state is expected as its vocabulary code, not as the text that was sent.
  if (auto bad = text_is("s", vocabulary.state_code(fact.device_state))) return bad;
  const double t_raw = static_cast<double>(wire_timestamp(fact.timestamp, vocabulary.ts_to_ms()));
  if (auto bad = number_is("t_raw", t_raw)) return bad;
  for (size_t i = 0; i < fact.sensors.size(); ++i) {
    const Sensor &s = fact.sensors[i];
    // The demo's units are names of the vocabulary, so each travels as its code.
    if (auto bad = text_is(sensor_key(i + 1, 0), s.id)) return bad;
    if (auto bad = text_is(sensor_key(i + 1, 1), vocabulary.state_code(s.state))) return bad;
    if (auto bad = text_is(sensor_key(i + 1, 2), vocabulary.unit_code(s.unit))) return bad;
    if (auto bad = number_is(sensor_key(i + 1, 3), wire_value(s.value, vocabulary.scale_exp()))) {
      return bad;
    }
  }
  // This is checked last so that a wrong value is reported before any extra members. For example,
  // 2 sensors expect 12 members, and a 13th fails even when every expected member matches.
  const size_t expected_members = 4 + 4 * fact.sensors.size();  // meta, id, s, t_raw
  if (decoded->members.size() != expected_members) {
    return "the answer has " + std::to_string(decoded->members.size()) + " members, expected " +
           std::to_string(expected_members) + ": " + std::string(answer);
  }
  return std::nullopt;
}

}  // namespace nucore::tool
