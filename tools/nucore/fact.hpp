// A sensor fact as the tool reads and writes it, and its binary FactRecord.
//
// JSON-lines form, one fact per line (members in any order):
//   {"device_id":"node7","device_state":"ON","timestamp":1700000000123,
//    "sensors":[{"id":"t1","state":"OK","value":21.5,"unit":"Cel"}],
//    "geohash":"u33dc0","url":"https://example.org/n7","msg":"hello","src_aid":7}
// Required: device_id, timestamp, and id and value of every sensor. The rest
// defaults to "" (states, units), [] (sensors) or absent (tails, src_aid).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json.hpp"

namespace nucore::tool {

class Vocabulary;

struct Sensor {
  std::string id;
  std::string state;
  double value = 0;
  std::string unit;
};

struct Fact {
  std::string device_id;
  std::string device_state;
  double timestamp = 0;  // milliseconds, or seconds with a ts_to_ms vocabulary
  std::vector<Sensor> sensors;
  std::optional<std::string> geohash, url, msg;
  std::optional<uint32_t> src_aid;  // the device address; see device_address
};

// Characters that would split a text of the compact line in the wrong place.
inline constexpr std::string_view kDeviceSeparators = ".|;@";
inline constexpr std::string_view kStateSeparators = ".|;@";
inline constexpr std::string_view kSensorIdSeparators = ">|;@";
inline constexpr std::string_view kUnitSeparators = "|;@";

// Why text cannot travel in a field whose separators are given: it holds one
// of them, the byte 0x01 or "{TS}" (both placeholders of templates).
[[nodiscard]] std::optional<std::string> separator_problem(std::string_view text,
                                                           std::string_view separators);

// The fact of one JSON line; nullopt with a reason in error.
[[nodiscard]] std::optional<Fact> fact_from_json(const JsonValue &value, std::string &error);

// Why the fact would not come back from a receiver exactly as it is (a text
// that holds a separator or collides with the vocabulary's codes, a value or
// timestamp outside what the wire carries), naming the field and what it
// would become; nullopt when it comes back. The checks are those of
// brenvolquist_nucore_records.h.
[[nodiscard]] std::optional<std::string> fact_problem(const Fact &fact,
                                                      const Vocabulary &vocabulary);

// fact_problem for a stream of facts: the verdict on each state and unit
// text is kept, so a text is looked at when it is first met.
class FactChecker {
 public:
  explicit FactChecker(const Vocabulary &vocabulary) : vocabulary_(vocabulary) {}
  [[nodiscard]] std::optional<std::string> problem(const Fact &fact);

 private:
  const Vocabulary &vocabulary_;
  // text -> "" when it comes back, else the reason (without the field name)
  std::unordered_map<std::string, std::string> states_, units_;
};

// The fact as one compact JSON object in the JSON-lines form.
void append_fact_json(std::string &out, const Fact &fact);

// The binary FactRecord read by bq_compress_fact_v1 and the batch call.
void append_fact_record(std::string &out, const Fact &fact);

// The device address packets carry: src_aid when given, else device_id when
// it is a decimal number below 2^32, else a 32-bit FNV-1a hash of device_id.
[[nodiscard]] uint32_t device_address(const Fact &fact);

// An upper bound of the compact line's length for this fact.
[[nodiscard]] size_t line_bound(const Fact &fact, size_t longest_code);

// What a receiver reports for the fact: the 48-bit timestamp and a value
// (scaled by 10^scale_exp, rounded half to even, read back divided by 10^4).
[[nodiscard]] uint64_t wire_timestamp(double timestamp, bool ts_to_ms);
[[nodiscard]] double wire_value(double value, uint32_t scale_exp);

}  // namespace nucore::tool
