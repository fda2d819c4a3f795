// Writing JSON the way every JSON text of the library is written: strings
// with '"' and '\' behind a backslash, \b, \t, \n, \f and \r for those
// control bytes, \u00xx (lower-case hex) for the other bytes below 0x20 and
// every other byte, non-ASCII UTF-8 included, unchanged; compact objects with
// their members in ascending byte order of the keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nucore {

// Appends text as a JSON string, quotation marks included. The caller
// ensures text is valid UTF-8.
void append_json_string(std::string &out, std::string_view text);

void append_json_uint(std::string &out, uint64_t value);

// The shortest decimal text that reads back as the same double, never in
// exponent form and always with a digit after the point ("21.5", "0.0");
// null when the value is not finite.
void append_json_double(std::string &out, double value);

}  // namespace nucore
