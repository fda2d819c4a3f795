// Builders of the binary inputs of fact compression, and the line of one
// record, for tests and benchmarks.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_reader.hpp"
#include "line/compact_line.hpp"

namespace nucore::test_records {

struct NameCode {
  std::string name;
  std::string code;
};

struct RegistryFields {
  uint32_t scale_exp = 0;
  uint8_t ts_to_ms = 0;
  std::vector<NameCode> units;
  std::vector<NameCode> states;
};

struct SensorFields {
  std::string id;
  std::string state;
  double value = 0;
  std::string unit;
};

struct FactFields {
  std::string device_id = "dev";
  std::string device_state = "ON";
  double timestamp = 0;
  std::vector<SensorFields> sensors;
  std::optional<std::string> geohash;
  std::optional<std::string> url;
  std::optional<std::string> msg;
};

// A text is its length as a u32, cut to 32 bits, followed by its bytes.
inline void put_text(std::string &out, const std::string &text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// A length of 0xFFFFFFFF marks an absent text, which is distinct from a present empty text,
// written with length 0.
inline void put_opt_text(std::string &out, const std::optional<std::string> &text) {
  if (text) {
    put_text(out, *text);
  } else {
    put_u32(out, 0xFFFFFFFFu);
  }
}

// The double's bit pattern as two u32 words, high word first: 1.0 has bits 0x3FF0000000000000, so
// it is written as 0x3FF00000 then 0.
inline void put_f64(std::string &out, double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  put_u32(out, static_cast<uint32_t>(bits >> 32));
  put_u32(out, static_cast<uint32_t>(bits));
}

// Layout is scale_exp as a u32 and ts_to_ms as one byte. Then come the units and the states, each
// as a u32 count followed by the name and code texts of every pair.
inline std::string registry_blob(const RegistryFields &fields) {
  std::string out;
  put_u32(out, fields.scale_exp);
  out += static_cast<char>(fields.ts_to_ms);
  for (const auto *pairs : {&fields.units, &fields.states}) {
    put_u32(out, static_cast<uint32_t>(pairs->size()));
    for (const auto &pair : *pairs) {
      put_text(out, pair.name);
      put_text(out, pair.code);
    }
  }
  return out;
}

// Fields go in this order: device id, device state, timestamp, sensor count, then each sensor's
// id, state, value and unit, and last geohash, url and msg as optional texts.
inline std::string fact_record(const FactFields &fields) {
  std::string out;
  put_text(out, fields.device_id);
  put_text(out, fields.device_state);
  put_f64(out, fields.timestamp);
  put_u32(out, static_cast<uint32_t>(fields.sensors.size()));
  for (const auto &sensor : fields.sensors) {
    put_text(out, sensor.id);
    put_text(out, sensor.state);
    put_f64(out, sensor.value);
    put_text(out, sensor.unit);
  }
  put_opt_text(out, fields.geohash);
  put_opt_text(out, fields.url);
  put_opt_text(out, fields.msg);
  return out;
}

// The pointer is valid only while s lives unchanged.
inline const uint8_t *bytes_of(const std::string &s) {
  return reinterpret_cast<const uint8_t *>(s.data());
}

// The line of record as written with a memo of its own (so nothing
// remembered from other lines), or nothing for a malformed record.
inline std::optional<std::string> compress_fact(const Compressor &compressor,
                                                std::span<const uint8_t> record) {
  std::string line;
  // A fresh memo for each call makes the line depend on this record alone.
  LineMemo memo;
  if (!compress_fact_into(compressor, record, line, memo)) return std::nullopt;
  return line;
}

}  // namespace nucore::test_records
