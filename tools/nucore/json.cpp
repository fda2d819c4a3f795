/*
 * Turns JSON text into a JsonValue tree by recursing for objects and arrays while the library's
 * JsonReader steps through one token at a time. Each error message carries the byte offset where
 * the reader stood when it failed. Beside the parser, the file passes string writing and UTF-8
 * checks through to the library. It also adds two number writers: one uses exponent form far from
 * 1, and one writes exact whole numbers as integers.
 */
#include "json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/utf8.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace nucore::tool {
namespace {

// Builds the document while the library's strict reader walks the text, so
// the tool accepts exactly the JSON the library accepts.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::string_view text) : reader_(text), size_(text.size()) {}

  // A value must be read, and then finish must accept the rest, so "1 2" fails after the first
  // value.
  std::optional<JsonValue> document(std::string &error) {
    JsonValue value;
    if (!read_value(value)) {
      error = error_;
      return std::nullopt;
    }
    if (!reader_.finish()) {
      error = at("unexpected text after the JSON value");
      return std::nullopt;
    }
    return value;
  }

 private:
  // Only the innermost failure calls fail; enclosing reads just return false, so error_ keeps the
  // first and most precise reason.
  bool fail(std::string_view what) {
    error_ = at(what);
    return false;
  }
  std::string at(std::string_view what) const {
    return std::string(what) + " at byte " + std::to_string(reader_.offset());
  }

  bool read_value(JsonValue &out) {
    switch (reader_.peek()) {
      case JsonKind::kObject:
        return read_object(out);
      case JsonKind::kArray:
        return read_array(out);
      case JsonKind::kString: {
        const auto text = reader_.read_string(scratch_);
        if (!text) return fail("bad string");
        out.kind = JsonValue::Kind::kString;
        out.text.assign(*text);
        return true;
      }
      case JsonKind::kNumber: {
        const auto text = reader_.read_number();
        if (!text) return fail("bad number");
        out.kind = JsonValue::Kind::kNumber;
        // "12" counts as integral, while "12.0" and "1e2" do not. text keeps the digits as
        // written, beyond a double's precision.
        out.integral = text->find_first_of(".eE") == std::string_view::npos;
        out.text.assign(*text);
        // The tool never sets a locale, so strtod reads the C locale's '.';
        // unlike from_chars it gives 0 on underflow and infinity on overflow.
        out.number = std::strtod(out.text.c_str(), nullptr);
        return true;
      }
      case JsonKind::kTrue:
      case JsonKind::kFalse:
        out.kind = JsonValue::Kind::kBool;
        // boolean is taken from peek before skip_value moves the reader past the word.
        out.boolean = reader_.peek() == JsonKind::kTrue;
        return reader_.skip_value() || fail("unknown word");
      case JsonKind::kNull:
        out.kind = JsonValue::Kind::kNull;
        return reader_.read_null() || fail("unknown word");
      case JsonKind::kNone:
        break;
    }
    // Empty text reports "missing value", because the offset already equals the size.
    return fail(reader_.offset() == size_ ? "missing value" : "unexpected character");
  }

  bool read_object(JsonValue &out) {
    // The reader refuses to begin an object or array past its depth limit, and that refusal is
    // reported as nesting.
    if (!reader_.begin_object()) return fail("nested too deeply");
    out.kind = JsonValue::Kind::kObject;
    for (;;) {
      const JsonStep step = reader_.next_member();
      if (step == JsonStep::kEnd) return true;
      if (step == JsonStep::kFail) return fail("expected a member, ',' or '}'");
      // The member is appended before its value is read. Duplicate names are all kept in order,
      // and find returns the first.
      JsonMember &member = out.members.emplace_back();
      member.name.assign(reader_.member_name());
      if (!read_value(member.value)) return false;
    }
  }

  bool read_array(JsonValue &out) {
    if (!reader_.begin_array()) return fail("nested too deeply");
    out.kind = JsonValue::Kind::kArray;
    for (;;) {
      const JsonStep step = reader_.next_element();
      if (step == JsonStep::kEnd) return true;
      if (step == JsonStep::kFail) return fail("expected ',' or ']'");
      if (!read_value(out.elements.emplace_back())) return false;
    }
  }

  JsonReader reader_;
  size_t size_;
  std::string scratch_;
  std::string error_;
};

}  // namespace

// A linear search for the first member with the name; nullptr when there is none or the value is
// not an object.
const JsonValue *JsonValue::find(std::string_view key) const {
  for (const auto &[name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::optional<JsonValue> parse_json(std::string_view text, std::string &error) {
  return DocumentBuilder(text).document(error);
}

std::string_view kind_name(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return "a boolean";
    case JsonValue::Kind::kNumber:
      return "a number";
    case JsonValue::Kind::kString:
      return "a string";
    case JsonValue::Kind::kArray:
      return "an array";
    case JsonValue::Kind::kObject:
      return "an object";
  }
  // Reached only for a value outside the enum.
  return "a value";
}

void append_json_string(std::string &out, std::string_view text) {
  nucore::append_json_string(out, text);
}

void append_json_double(std::string &out, double value) {
  // The library writes every double in plain decimals; far from 1 the tool
  // prefers the exponent form (1e+300 rather than 301 digits).
  const double magnitude = std::fabs(value);
  // Zero, non-finite values and magnitudes in [1e-7, 1e21) go to the library; 5e-8 and 1e21 take
  // the shortest form from to_chars instead.
  if (!std::isfinite(value) || magnitude == 0 || (magnitude >= 1e-7 && magnitude < 1e21)) {
    nucore::append_json_double(out, value);
    return;
  }
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  const std::string_view written(buf, static_cast<size_t>(end - buf));
  out += written;
  // A result of digits only gets ".0" so that it still reads back as a non-integral number.
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_json_number(std::string &out, double value) {
  // Below 2^53 every whole double is an exact integer that fits int64. So 3.0 writes "3", -0.0
  // writes "0", and 2.5 and 2^53 go to append_json_double.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < kExact) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value)).ptr;
    out.append(buf, static_cast<size_t>(end - buf));
    return;
  }
  append_json_double(out, value);
}

bool is_utf8(std::string_view text) {
  return nucore::is_valid_utf8(text);
}

}  // namespace nucore::tool
