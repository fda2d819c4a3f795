// The flat JSON fact object of a compact line: "id", "s", "t_raw" from the
// head, four keys per sensor segment ("s1_id", "s1_s", "s1_u", "s1_v" for the
// first), "url" from a '#' segment, "geohash" from a '&' segment and "msg"
// from the text after '@'.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/packed_values.hpp"

namespace nucore {

// Sensor values are Base62 integers in units of 1/10000.
inline constexpr double kFactValueDivisor = 10000.0;

// The answer of a received packet in one pass: the fact of text with
// packet_meta (a complete JSON text) under "__packet_meta__", appended to out
// as one compact JSON object with its keys in ascending byte order (the
// members are written straight in key order). Never fails: whatever does not
// match the grammar is left out.
void append_fact_json(std::string_view text, std::string_view packet_meta, std::string &out);

// The fact of a line rebuilt from a template, read off the template's
// signature once: a signature whose first piece is the head "<id>.<s>.{TS}"
// and whose other pieces are sensor segments "<name>>" 0x01 ":" 0x01 (or
// empty), with no '@' and valid UTF-8. Its lines' facts are the head's id
// and s, t_raw from the timestamp, and per sensor its name, the state and
// unit of its first value and the number of its second. Other signatures
// have no plan (usable false) and go the whole way.
struct FactPlan {
  bool usable = false;
  std::string head;  // ,"id":...,"s":... as written after the packet header
  // Per sensor, in the order of their keys: its slot and the written text
  // before its state, unit and value (keys, and the sensor's name).
  struct Sensor {
    size_t slot;
    std::string before_state;  // ,"s<n>_id":"<name>","s<n>_s":
    std::string before_unit;   // ,"s<n>_u":
    std::string before_value;  // ,"s<n>_v":
    // The sensor's values of the last fact written from the plan and their
    // text, so a value that stays the same (most of a DIFF's) costs a
    // comparison and a copy: the first value (state and unit) with the text
    // from before_state up to the number, and the second with its number.
    bool memo_first = false;
    std::string first;
    std::string first_text;
    bool memo_second = false;
    std::string second;
    std::string second_text;  // its first second_size bytes
    size_t second_size = 0;
  };
  std::vector<Sensor> sensors;
};

// Makes plan the plan of sig (usable false when sig has none), reusing the
// storage of its strings.
void plan_fact(std::string_view sig, FactPlan &plan);

// The packet header object and the timestamp digits of an answer. When
// split, the object is meta, the eight digits of low8 and "}", and the
// timestamp's digits are ts and those eight: the last digits are written
// straight into the answer, since a copy of digits just written elsewhere
// would load bytes stored one or two at a time, which the processor cannot
// forward. Otherwise meta and ts are whole.
struct AnswerStamp {
  std::string_view meta;
  std::string_view ts;
  uint32_t low8 = 0;
  bool split = false;

  [[nodiscard]] size_t meta_size() const { return meta.size() + (split ? 9 : 0); }
  [[nodiscard]] size_t ts_size() const { return ts.size() + (split ? 8 : 0); }
};

// The answer from a plan in two steps, so that it can be written straight
// into a buffer of the right size: prepare_planned_fact checks values (the
// values of the line rebuilt from the plan's signature) and makes the texts
// of the changed ones, and gives the answer's size with a packet header
// object of meta_size bytes and a timestamp of ts_digits digits; 0 when the
// values do not keep the plan's layout (a value with '|' or '@', a second
// value with ':', invalid UTF-8, or a count other than two per sensor), and
// the caller then builds the line. The plan keeps the texts of the values
// it wrote (see FactPlan::Sensor).
[[nodiscard]] size_t prepare_planned_fact(FactPlan &plan, const PackedValues &values,
                                          size_t meta_size, size_t ts_digits);

// Writes the answer prepared last (the packet header object under
// "__packet_meta__", the timestamp's digits as "t_raw") at p, exactly the
// size prepare_planned_fact gave for stamp's sizes; returns the end. The
// same bytes as append_fact_json of the rebuilt line.
char *write_planned_fact(const FactPlan &plan, const AnswerStamp &stamp, char *p);

// Both steps, appended to out (unchanged when they fail): the timestamp
// given as the value of its six bytes.
[[nodiscard]] bool append_planned_fact(FactPlan &plan, std::span<const std::string_view> values,
                                       uint64_t timestamp_raw, std::string_view packet_meta,
                                       std::string &out);

}  // namespace nucore
