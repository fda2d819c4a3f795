// The writer of the compact line (grammar.hpp) of a binary FactRecord. The
// record, big-endian throughout:
//   LenString device_id, LenString device_state, f64 timestamp,
//   u32 sensor count, per sensor (LenString sensor_id, LenString sensor_state,
//   f64 value, LenString unit), then OptLenString geohash, url and msg
//   (0xFFFFFFFF = absent), and nothing after them.
// States and units are coded by the compressor, values are written in scaled
// Base62, the timestamp as its text (timestamp_text.hpp), the url without
// "https://" and the url and message in Base64url.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "compress/compressor.hpp"
#include "line/decompose.hpp"
#include "line/line_error.hpp"

namespace nucore {

// The least a SensorRecord takes on the wire: three empty texts and a value.
inline constexpr size_t kMinSensorRecordBytes = 20;

// What the writer worked out for earlier lines of one compressor: the
// device state's code, and per sensor position the segment head
// (sensor_id ">" state code "." unit text ":"). Facts repeat their sensors,
// states and units, and names equal to the ones remembered take the
// remembered text (the text a lookup and unit parse would give). Belongs to
// one caller and is used with one compressor only; a new memo remembers
// nothing.
struct LineMemo {
  // Positions beyond this, and names longer than this together, are not
  // remembered.
  static constexpr size_t kPositions = WrittenLine::kMaxSensors;
  static constexpr size_t kMaxNames = 256;

  struct Head {
    std::string sensor_id;  // the names, as found valid in a record
    std::string state;
    std::string unit;
    // The same names as the record holds them: sensor id and state, each
    // behind its length, and the unit behind its length.
    std::string record_names;
    std::string record_unit;
    std::string text;  // sensor_id ">" state code "." unit text ":"
    bool set = false;
  };
  std::string device_state;
  std::string device_state_code;
  bool device_state_set = false;
  std::vector<Head> heads;  // by sensor position
  std::string scratch;      // a head not remembered, while it is written
  // The split of the heads and the parts of the last line, for
  // decompose_written_line.
  WrittenLine written;
};

// Appends the line of record to out; fails with kMalformedRecord (out as it
// was) for a record that does not read as one or holds a text that is not
// valid UTF-8. Reusing one out and one memo across calls saves the
// allocations of the line and of the texts already worked out; after a
// success, decompose_written_line(out, memo.written, ...) splits the line.
[[nodiscard]] Result<void, LineError> compress_fact_into(const Compressor &compressor,
                                                         std::span<const uint8_t> record,
                                                         std::string &out, LineMemo &memo);

}  // namespace nucore
