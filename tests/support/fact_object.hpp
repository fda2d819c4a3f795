// A plain reference for the fact of a compact line: each member is gathered
// as it is found and the object is sorted and written at the end, the way a
// reader who knows nothing of the library's one-pass writer would build it.
// Tests, benchmarks and fuzz targets check the library's fact answers
// against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nucore::testing_support {

// A flat JSON object built member by member and written once, with its
// keys in ascending byte order. The caller adds each key once; keys are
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
  void begin(std::string_view key);
  void end() { members_.back().len = static_cast<uint32_t>(text_.size()) - members_.back().pos; }
  [[nodiscard]] std::string_view key_of(const Member &m) const {
    return std::string_view(text_).substr(m.pos + 1, m.key_len);
  }

  std::vector<Member> members_;
  std::string text_;
};

// The fact of a compact line: the pieces before the first '@', split at
// '|'; the first non-empty one the head ("id" and "s" when it has a '.',
// "t_raw" from its third '.'-part), later ones starting with '#' the "url"
// and with '&' the "geohash" (the last of each), the others sensors
// "s<n>_id", "s<n>_s", "s<n>_u", "s<n>_v" when they hold a '>' with a ':'
// after it; "msg" from the text after the '@'. Never fails: whatever does
// not match is left out.
[[nodiscard]] JsonObject line_to_fact_json(std::string_view text);

}  // namespace nucore::testing_support
