// A strict pull reader of JSON text (RFC 8259) for the small request records
// and the registry files. It builds no document: the caller asks for the
// value it expects next and fills its own record.
//
// Rules beyond RFC 8259, the same for every JSON input of the library:
// - white space is space, tab, line feed and carriage return only (a
//   byte-order mark is not white space);
// - strings are valid UTF-8 without unescaped bytes below 0x20, and a \u
//   escape must form valid Unicode (a lone surrogate is refused);
// - 128 levels of nested arrays and objects are refused (the outermost
//   container is the first level);
// - integers read by read_u64 have no fraction or exponent; "-0" is 0;
// - a skipped number may have any size and precision.
//
// Any failure is sticky: once a call has failed, every later call fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_scan.hpp"

namespace nucore {

// The deepest nesting accepted: a container at this level may hold only
// scalars.
inline constexpr size_t kJsonMaxDepth = 127;

enum class JsonKind : uint8_t { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull, kNone };

// Result of advancing inside an object or array.
enum class JsonStep : uint8_t { kItem, kEnd, kFail };

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The kind of the next value, after white space; kNone at the end of the
  // text, on a byte that starts no value, or after a failure.
  [[nodiscard]] JsonKind peek() {
    if (failed_) return JsonKind::kNone;
    skip_space();
    if (pos_ == text_.size()) return JsonKind::kNone;
    switch (const char c = text_[pos_]) {
      case '{':
        return JsonKind::kObject;
      case '[':
        return JsonKind::kArray;
      case '"':
        return JsonKind::kString;
      case 't':
        return JsonKind::kTrue;
      case 'f':
        return JsonKind::kFalse;
      case 'n':
        return JsonKind::kNull;
      default:
        return c == '-' || (c >= '0' && c <= '9') ? JsonKind::kNumber : JsonKind::kNone;
    }
  }

  // Opens the object or array that comes next; false if it is something else
  // or would be nested too deeply.
  [[nodiscard]] bool begin_object();
  [[nodiscard]] bool begin_array();

  // Inside an object: kItem when a member follows (its name, unescaped, is
  // then member_name() and its value must be read or skipped next); kEnd when
  // the object closed; kFail on bad syntax.
  [[nodiscard]] JsonStep next_member();
  // Valid until the next call of next_member.
  [[nodiscard]] std::string_view member_name() const { return name_; }

  // Inside an array: kItem when an element follows (read or skip it next);
  // kEnd when the array closed; kFail on bad syntax.
  [[nodiscard]] JsonStep next_element();

  // The string that comes next, unescaped: a view into the text when it has
  // no escapes, otherwise into scratch.
  [[nodiscard]] std::optional<std::string_view> read_string(std::string &scratch);

  // The integer that comes next, if it has no fraction or exponent and lies
  // in [0, max].
  [[nodiscard]] std::optional<uint64_t> read_u64(uint64_t max = UINT64_MAX);

  // The number that comes next, as written (a view into the text).
  [[nodiscard]] std::optional<std::string_view> read_number();

  // Consumes a null and answers true when a null comes next; otherwise
  // consumes nothing and answers false.
  [[nodiscard]] bool read_null();

  // Skips the value that comes next, checking its syntax and nesting.
  [[nodiscard]] bool skip_value();

  // True when only white space is left and nothing has failed.
  [[nodiscard]] bool finish();

  [[nodiscard]] bool failed() const { return failed_; }

  // Where reading stands, in bytes from the start of the text. After a
  // failure: at the byte that broke the syntax, or at the start of the value
  // that was refused (a bad string, number or word, or a container nested
  // too deeply).
  [[nodiscard]] size_t offset() const { return pos_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  // White space is space, tab, line feed and carriage return only.
  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  bool consume(char c);
  bool open(char c);
  JsonStep step(char close);
  bool scan_string(std::string_view &raw, bool &escaped);
  static void unescape(std::string_view raw, std::string &out);
  bool scan_number(bool &integral);
  // The number that comes next, as written; integral when it has no fraction
  // or exponent.
  std::optional<std::string_view> number_text(bool &integral);
  bool skip_literal(std::string_view word);

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  bool first_ = false;  // the container just opened has no item yet
  bool failed_ = false;
  std::string_view name_;
  std::string name_scratch_;
};

// The compact form hosts usually send a request in: no white space, members
// in a fixed order, integers and strings that need no escape. A request
// read this way is one JsonReader reads the same; whatever the compact reader
// does not take (white space, escapes, non-ASCII, other orders) goes to
// JsonReader instead.
class CompactJson {
 public:
  explicit CompactJson(std::string_view text) : text_(text) {}

  // Consumes expected when the text continues with it.
  [[nodiscard]] bool literal(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }
  // A JSON integer 0..max (digits, no leading zero, no sign or fraction,
  // and not followed by a byte that would continue a number).
  [[nodiscard]] std::optional<uint64_t> integer(uint64_t max = UINT64_MAX) {
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    const size_t n = pos_ - start;
    if (n == 0 || (n > 1 && text_[start] == '0')) return std::nullopt;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
      return std::nullopt;
    // Nineteen digits stay below 2^64; more may not.
    uint64_t v = 0;
    for (size_t i = start; i < pos_; ++i) {
      const auto digit = static_cast<uint64_t>(text_[i] - '0');
      if (n <= 19) {
        v = v * 10 + digit;
      } else if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
                 __builtin_add_overflow(v, digit, &v)) {
        return std::nullopt;
      }
    }
    if (v > max) return std::nullopt;
    return v;
  }
  // A string of printable ASCII without '"' or '\\' (its value is its text).
  [[nodiscard]] std::optional<std::string_view> plain_string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    const size_t start = pos_ + 1;
    size_t i = start;
    // Eight bytes at a time up to the first that is not plain; the lowest
    // mark is exact, so the byte it finds is the first such byte.
    while (i + 8 <= text_.size()) {
      const uint64_t w = load_word(text_.data() + i, 8);
      const uint64_t marks = bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_equal(w, 0x7F) |
                             bytes_below_space(w) | (w & 0x8080808080808080ull);
      if (marks != 0) {
        i += first_marked(marks);
        break;
      }
      i += 8;
    }
    while (i < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
      ++i;
    }
    if (i >= text_.size()) return std::nullopt;
    pos_ = i + 1;
    return text_.substr(start, i - start);
  }
  [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }
  // The text not yet read.
  [[nodiscard]] std::string_view rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// True when text is one JSON value (any kind) under the rules above.
[[nodiscard]] bool json_is_valid(std::string_view text);

}  // namespace nucore
