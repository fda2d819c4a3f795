// The split of a compact line into its timestamp text, its template
// signature ("{TS}" for the timestamp, one 0x01 byte per value) and its
// values: the head's last '.' splits off the timestamp text and each sensor
// segment "name>state.unit:value" carries two values. The address prefix is
// not part of the signature.
#pragma once

#include <cstddef>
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
};

// Fills out (its earlier content is dropped); fails as decompose_line does.
[[nodiscard]] Result<void, LineError> decompose_line_into(std::string_view line,
                                                          DecomposedView &out);

// The binary form of bq_auto_decompose_input.
[[nodiscard]] std::string decomposed_to_binary(const DecomposedLine &d);

}  // namespace nucore
