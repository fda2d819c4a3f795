// Writing JSON the way every JSON text of the library is written: strings
// with '"' and '\' behind a backslash, \b, \t, \n, \f and \r for those
// control bytes, \u00xx (lower-case hex) for the other bytes below 0x20 and
// every other byte, non-ASCII UTF-8 included, unchanged; compact objects with
// their members in ascending byte order of the keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nucore {

// Appends text as a JSON string, quotation marks included. The caller
// ensures text is valid UTF-8.
void append_json_string(std::string &out, std::string_view text);

void append_json_uint(std::string &out, uint64_t value);

// The shortest decimal text that reads back as the same double, never in
// exponent form and always with a digit after the point ("21.5", "0.0");
// null when the value is not finite.
void append_json_double(std::string &out, double value);

// A flat JSON object built member by member and written once, with its
// keys in ascending byte order. Each member is kept written ("key":value) in
// one shared buffer and sorted as a small index record, so building a fact
// costs a few appends and one sort. The caller adds each key once; keys are
// compared as written, which is their byte order for every key that needs
// no escape (all keys of the library).
class JsonObject {
 public:
  JsonObject() {
    members_.reserve(32);
    text_.reserve(512);
  }

  void add_string(std::string_view key, std::string_view value);
  void add_uint(std::string_view key, uint64_t value);
  void add_double(std::string_view key, double value);
  void add_bool(std::string_view key, bool value);
  // value is a complete JSON text (for example a nested object).
  void add_raw(std::string_view key, std::string_view value);

  [[nodiscard]] size_t size() const { return members_.size(); }
  [[nodiscard]] bool empty() const { return members_.empty(); }
  // The written value of key; nothing when the object has no such member.
  [[nodiscard]] std::optional<std::string_view> find(std::string_view key) const;

  // The object as compact JSON with its keys in ascending byte order.
  [[nodiscard]] std::string write();

 private:
  struct Member {
    uint32_t pos;      // of the opening quote of the key
    uint32_t key_len;  // the written key without its quotes
    uint32_t len;      // "key":value
  };
  // Appends "key": and opens a member whose value follows.
  void begin(std::string_view key);
  void end() { members_.back().len = static_cast<uint32_t>(text_.size()) - members_.back().pos; }
  [[nodiscard]] std::string_view key_of(const Member &m) const {
    return std::string_view(text_).substr(m.pos + 1, m.key_len);
  }

  std::vector<Member> members_;
  std::string text_;
};

}  // namespace nucore
