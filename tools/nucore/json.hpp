// A small JSON document for the tool's own inputs (fact lines, vocabulary
// files) and for reading the library's decoded facts back.
//
// It is read by the library's strict reader, under the same rules as every
// JSON input of the library (RFC 8259): UTF-8 strings without raw control
// bytes, no trailing commas, no comments, at most 127 levels of nesting, and
// nothing but white space around the one value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nucore::tool {

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  bool integral = false;  // a number written without fraction or exponent
  std::string text;       // the string's value, or the number as written
  std::vector<JsonValue> elements;
  std::vector<JsonMember> members;  // in the order written

  [[nodiscard]] const JsonValue *find(std::string_view key) const;
  [[nodiscard]] bool is(Kind k) const { return kind == k; }
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// The one JSON value that text holds; on failure nullopt and in error a
// reason with the byte offset it was found at.
[[nodiscard]] std::optional<JsonValue> parse_json(std::string_view text, std::string &error);

// The name of a kind for messages: "a string", "an object", ...
[[nodiscard]] std::string_view kind_name(JsonValue::Kind kind);

// Writers of compact JSON.
void append_json_string(std::string &out, std::string_view text);
// Shortest text that reads back as the same double, in plain decimals from
// 1e-7 to 1e21 and with ".0" on whole numbers; null for infinities and NaN.
void append_json_double(std::string &out, double value);
// Whole numbers below 2^53 in magnitude as integers, others as doubles.
void append_json_number(std::string &out, double value);

// True when text is valid UTF-8 (no overlong forms, no surrogates).
[[nodiscard]] bool is_utf8(std::string_view text);

}  // namespace nucore::tool
