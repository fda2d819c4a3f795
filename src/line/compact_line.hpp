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
#include <string_view>
#include <vector>

#include "compress/compressor.hpp"
#include "line/decompose.hpp"

namespace nucore {

// The least a SensorRecord takes on the wire: three empty texts and a value.
inline constexpr size_t kMinSensorRecordBytes = 20;

// The 8-character Base64url text is this many bytes of the timestamp.
inline constexpr size_t kTsBytes = 6;
inline constexpr size_t kTsTextLength = 8;

// Appends the eight characters of ts_text.
void append_ts_text(double timestamp, bool ts_to_ms, std::string &out);

// Appends the line of record to out; false (out as it was) for a malformed
// record. Reusing one out across calls saves the line buffer's allocations.
[[nodiscard]] bool compress_fact_into(const Compressor &compressor, std::span<const uint8_t> record,
                                      std::string &out);

// What the writer worked out for earlier lines of one compressor: the
// device state's code, and per sensor position the segment head
// (sensor_id ">" state code "." unit text ":"). The facts of a batch repeat
// their sensors, states and units, and names equal to the ones remembered
// take the remembered text (the text a lookup and unit parse would give).
// Belongs to one caller and is used with one compressor only.
struct LineMemo {
  // Positions beyond this, and names longer than this together, are not
  // remembered.
  static constexpr size_t kPositions = 32;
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
    // How decompose_line splits a segment made of text and a value: the
    // signature piece (text up to its first '>', then 0x01 ':' 0x01) and the
    // first value (the text between that '>' and the final ':'); valid when
    // the text holds no '|'.
    std::string sig_piece;
    std::string first_value;
    bool splits = false;
    bool set = false;
  };
  std::string device_state;
  std::string device_state_code;
  bool device_state_set = false;
  std::vector<Head> heads;  // by sensor position

  // The parts of the line being written, for its decomposition.
  struct Written {
    size_t head;         // index in heads
    size_t value_start;  // in the line
    size_t value_size;
  };
  std::vector<Written> written;
};

// compress_fact_into for many records of one compressor, with the memo of
// the lines before.
[[nodiscard]] bool compress_fact_into(const Compressor &compressor, std::span<const uint8_t> record,
                                      std::string &out, LineMemo &memo);

// The same, also giving the line's decomposition, as
// decompose_line_into(out.substr(start)) would, where the parts the line was
// made of show it (known true): a line without tails whose device id, device
// state code and segment heads hold no '|' (the timestamp and value texts
// hold no separator). The views are into out and the memo, valid until
// either changes.
[[nodiscard]] bool compress_fact_into(const Compressor &compressor, std::span<const uint8_t> record,
                                      std::string &out, LineMemo &memo, DecomposedView &decomposed,
                                      bool &known);

// The line of record, or nothing for a malformed record.
[[nodiscard]] std::optional<std::string> compress_fact(const Compressor &compressor,
                                                       std::span<const uint8_t> record);

}  // namespace nucore
