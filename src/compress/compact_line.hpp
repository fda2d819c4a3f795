// The compact line of a binary FactRecord. The record, big-endian throughout:
//   LenString device_id, LenString device_state, f64 timestamp,
//   u32 sensor count, per sensor (LenString sensor_id, LenString sensor_state,
//   f64 value, LenString unit), then OptLenString geohash, url and msg
//   (0xFFFFFFFF = absent), and nothing after them.
// The line:
//   device_id "." state "." ts_text "|"  then per sensor
//   sensor_id ">" state "." unit ":" value "|"  then the present tails
//   "&" geohash "|"   "#" base64url(url without "https://") "|"   "@" base64url(msg)
// with states and units coded by the compressor, values in scaled Base62 and
// ts_text the low 48 bits of the timestamp in eight Base64url characters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "compress/compressor.hpp"

namespace nucore {

// The least a SensorRecord takes on the wire: three empty texts and a value.
inline constexpr size_t kMinSensorRecordBytes = 20;

// The 8-character Base64url text is this many bytes of the timestamp.
inline constexpr size_t kTsBytes = 6;
inline constexpr size_t kTsTextLength = 8;

// The timestamp as written, before its low 48 bits are taken: seconds below
// 1e11 become milliseconds when ts_to_ms is on; then truncation toward zero,
// with negative values and NaN giving 0 and values from 2^64 up the largest.
[[nodiscard]] uint64_t timestamp_ticks(double timestamp, bool ts_to_ms) noexcept;

// Appends the eight characters of ts_text.
void append_ts_text(double timestamp, bool ts_to_ms, std::string &out);

// Appends the line of record to out; false (out as it was) for a malformed
// record. Reusing one out across calls saves the line buffer's allocations.
[[nodiscard]] bool compress_fact_into(const Compressor &compressor, std::span<const uint8_t> record,
                                      std::string &out);

// The line of record, or nothing for a malformed record.
[[nodiscard]] std::optional<std::string> compress_fact(const Compressor &compressor,
                                                       std::span<const uint8_t> record);

}  // namespace nucore
