// The flat JSON fact object of a compact line: "id", "s", "t_raw" from the
// head, four keys per sensor segment ("s1_id", "s1_s", "s1_u", "s1_v" for the
// first), "url" from a '#' segment, "geohash" from a '&' segment and "msg"
// from the text after '@'.
#pragma once

#include <string_view>

#include "fusion/json_writer.hpp"

namespace nucore {

// Sensor values are Base62 integers in units of 1/10000.
inline constexpr double kFactValueDivisor = 10000.0;

// Never fails: whatever does not match the grammar is left out.
[[nodiscard]] JsonObject line_to_fact_json(std::string_view text);

}  // namespace nucore
