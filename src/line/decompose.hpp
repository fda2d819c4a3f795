// The split of a compact line into its timestamp text, its template
// signature ("{TS}" for the timestamp, one 0x01 byte per value) and its
// values: the head's last '.' splits off the timestamp text and each sensor
// segment "name>state.unit:value" carries two values. The address prefix is
// not part of the signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "line/grammar.hpp"
#include "line/line_error.hpp"

namespace nucore {

// True when the line keeps both limits of grammar.hpp; the count is the one
// decompose_line makes.
[[nodiscard]] bool line_within_limits(std::string_view line);

struct DecomposedLine {
  std::string ts_text;
  std::string sig;
  std::vector<std::string> vals;
};

// Fails when there is no '|' after the prefix, no '.' before the first '|',
// or the line is beyond the limits.
[[nodiscard]] Result<DecomposedLine, LineError> decompose_line(std::string_view line);

// The same split with the timestamp text and the values as views into the
// line, for callers that decompose many lines: the record is reused, so its
// buffers are allocated once. The views are valid while the line is.
struct DecomposedView {
  std::string_view ts_text;
  std::string sig;
  std::vector<std::string_view> vals;
  // The 48-bit value of ts_text when the split knew it without reading the
  // text (decompose_written_line); nothing otherwise.
  std::optional<uint64_t> timestamp;
};

// Fills out (its earlier content is dropped); fails as decompose_line does.
[[nodiscard]] Result<void, LineError> decompose_line_into(std::string_view line,
                                                          DecomposedView &out);

// What the writer of a line knows of its split: per sensor position the
// split of the segment head it wrote there last, and the places of the
// parts of the line it wrote last. Where they show the split (a line behind
// an address prefix, without tails, whose device id, state code and heads
// hold no '|'), decompose_written_line takes it from them instead of
// scanning the line. Kept in the writer's memo (compact_line.hpp).
struct WrittenLine {
  // The most sensors of a line whose split the parts show: the writer
  // remembers the heads of this many positions.
  static constexpr size_t kMaxSensors = 32;
  struct Head {
    std::string sig_piece;    // the head up to its first '>', then 0x01 ':' 0x01
    std::string first_value;  // between that '>' and the head's final ':'
    bool splits = false;      // the head holds no '|'
  };
  struct Value {
    size_t start;
    size_t size;
  };
  std::vector<Head> heads;  // by sensor position
  // The last line: where it starts in the text (after the address prefix),
  // the sizes of its device id and state code, its timestamp (48 bits), its
  // number of sensors and their values, the k-th after the head at position
  // k (only the first kMaxSensors are noted).
  size_t start = 0;
  size_t id_size = 0;
  size_t state_size = 0;
  uint64_t timestamp = 0;
  size_t sensors = 0;
  std::array<Value, kMaxSensors> values{};
  bool shows_split = false;  // no tail, and every head is one remembered
  // The signature from "{TS}" on for a line of the first tail_heads heads:
  // "{TS}|", their pieces joined by '|', and a last '|', and whether all
  // these heads split. Lines repeat their heads, so it is made again only
  // after a head changed or for another number of sensors.
  std::string sig_tail;
  size_t tail_heads = SIZE_MAX;  // SIZE_MAX: not made
  bool tail_splits = false;
};

// Notes in written.heads[position] the split of a segment head
// "sensor_id>state.unit:" as the writer makes it (holding the '>' after the
// sensor id and ending in ':').
void learn_segment_head(WrittenLine &written, size_t position, std::string_view head);

// The split of text, the line whose parts written describes: the same as
// decompose_line_into(text, out), taken from the parts where they show it
// (then out.timestamp holds the line's timestamp). Keeps the signature's
// tail in written for the lines after.
[[nodiscard]] Result<void, LineError> decompose_written_line(std::string_view text,
                                                             WrittenLine &written,
                                                             DecomposedView &out);

// The binary form of bq_auto_decompose_input.
[[nodiscard]] std::string decomposed_to_binary(const DecomposedLine &d);

}  // namespace nucore
