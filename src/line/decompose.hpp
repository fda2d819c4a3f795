// Compact line grammar: [prefix ';'] head '|' segments, where the head's last
// '.' splits off the timestamp text and each sensor segment "name>state.unit:value"
// carries two values. Decomposition yields the timestamp text, the template
// signature ("{TS}" for the timestamp, one 0x01 byte per value) and the values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nucore {

inline constexpr char kValuePlaceholder = '\x01';
inline constexpr std::string_view kTsPlaceholder = "{TS}";

// The largest line taken, and the most sensor segments in one: a real fact
// is a few hundred bytes with a handful of sensors. A longer line, or one
// with more segments, is refused whole wherever it comes from (sent,
// received in a FULL, rebuilt from a template, read from a registry file).
inline constexpr size_t kMaxLineBytes = 64 * 1024;
inline constexpr size_t kMaxLineSensors = 4096;

// True when the line keeps both limits; the count is the one decompose_line
// makes.
[[nodiscard]] bool line_within_limits(std::string_view line);

struct DecomposedLine {
  std::string ts_text;
  std::string sig;
  std::vector<std::string> vals;
};

// Fails when there is no '|' after the prefix, no '.' before the first '|',
// or the line is beyond the limits above.
[[nodiscard]] std::optional<DecomposedLine> decompose_line(std::string_view line);

// The same split with the timestamp text and the values as views into the
// line, for callers that decompose many lines: the record is reused, so its
// buffers are allocated once. The views are valid while the line is.
struct DecomposedView {
  std::string_view ts_text;
  std::string sig;
  std::vector<std::string_view> vals;
};

// Fills out (its earlier content is dropped); false when decompose_line fails.
[[nodiscard]] bool decompose_line_into(std::string_view line, DecomposedView &out);

// The binary form of bq_auto_decompose_input.
[[nodiscard]] std::string decomposed_to_binary(const DecomposedLine &d);

}  // namespace nucore
