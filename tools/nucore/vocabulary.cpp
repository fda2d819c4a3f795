/*
 * Builds the compressor vocabulary from a JSON text, a file or the built-in default, and serves it
 * three ways: case-folded lookups from name to code, a byte blob for the library's registry, and a
 * C view whose pair arrays point into the object's own strings. The constructor fills the maps,
 * the longest code and the C arrays in one pass. Copying reruns that constructor, so the copy's
 * pointers refer to the copy's strings. Turning codes back into names, and checking whether a
 * vocabulary may be sent, go through the library with that C view.
 */
#include "vocabulary.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fact.hpp"
#include "json.hpp"

namespace nucore::tool {
namespace {

// Only ASCII A to Z are lowered and every other byte passes unchanged, so "CEL" and "cel" meet but
// non-ASCII letters are not folded.
std::string folded(std::string_view name) {
  std::string out(name);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Four bytes, most significant first: 258 becomes 00 00 01 02.
void put_u32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put_text(std::string &out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// Stops at the first member that is not a non-empty string and names it in error; pairs keep the
// order the parsed object gives them.
std::optional<Vocabulary::Pairs> read_pairs(const JsonValue &table, std::string_view what,
                                            std::string &error) {
  if (!table.is(JsonValue::Kind::kObject)) {
    error = std::string(what) + " must be an object of name: code";
    return std::nullopt;
  }
  Vocabulary::Pairs pairs;
  for (const auto &[name, code] : table.members) {
    if (!code.is(JsonValue::Kind::kString)) {
      error = std::string(what) + " \"" + name + "\": the code must be a string";
      return std::nullopt;
    }
    if (code.text.empty()) {
      error = std::string(what) + " \"" + name + "\": the code is empty";
      return std::nullopt;
    }
    pairs.emplace_back(name, code.text);
  }
  return pairs;
}

}  // namespace

// c_units_ and c_states_ hold c_str() pointers into units_ and states_, so those vectors must not
// change after construction; c_view_ is filled last, after push_back can no longer reallocate the
// arrays it points to.
Vocabulary::Vocabulary(uint32_t scale_exp, bool ts_to_ms, Pairs units, Pairs states)
    : scale_exp_(scale_exp),
      ts_to_ms_(ts_to_ms),
      units_(std::move(units)),
      states_(std::move(states)) {
  // The library folds names and lets the later pair win.
  for (const auto &[name, code] : units_) {
    // Only the maps collapse a folded name to one code; units_, c_units_ and the blob keep every
    // pair as given.
    unit_by_name_[folded(name)] = code;
    longest_code_ = std::max(longest_code_, code.size());
    c_units_.push_back({name.c_str(), code.c_str()});
  }
  for (const auto &[name, code] : states_) {
    state_by_name_[folded(name)] = code;
    longest_code_ = std::max(longest_code_, code.size());
    c_states_.push_back({name.c_str(), code.c_str()});
  }
  c_view_ = {scale_exp_,      ts_to_ms_ ? 1 : 0, c_units_.data(),
             c_units_.size(), c_states_.data(),  c_states_.size()};
}

// Delegating rebuilds the maps and C arrays from the copied pairs instead of taking over pointers
// into other's strings.
Vocabulary::Vocabulary(const Vocabulary &other)
    : Vocabulary(other.scale_exp_, other.ts_to_ms_, other.units_, other.states_) {}

Vocabulary &Vocabulary::operator=(const Vocabulary &other) {
  if (this != &other) {
    // The copy is built before anything is swapped, so *this stays unchanged if building it
    // throws; swapped vectors keep their buffers, so c_view_ stays consistent with the arrays it
    // came with.
    Vocabulary copy(other);
    std::swap(scale_exp_, copy.scale_exp_);
    std::swap(ts_to_ms_, copy.ts_to_ms_);
    std::swap(units_, copy.units_);
    std::swap(states_, copy.states_);
    std::swap(longest_code_, copy.longest_code_);
    std::swap(unit_by_name_, copy.unit_by_name_);
    std::swap(state_by_name_, copy.state_by_name_);
    std::swap(c_units_, copy.c_units_);  // the pointers follow the strings
    std::swap(c_states_, copy.c_states_);
    std::swap(c_view_, copy.c_view_);
  }
  return *this;
}

// scale_exp as four bytes, one byte for ts_to_ms, then units and states, each as a four-byte count
// followed by name and code as length-prefixed texts; the default begins 00 00 00 04, 00, 00 00 00
// 08.
std::string Vocabulary::registry_blob() const {
  std::string blob;
  put_u32(blob, scale_exp_);
  blob += ts_to_ms_ ? '\x01' : '\x00';
  for (const Pairs *table : {&units_, &states_}) {
    put_u32(blob, static_cast<uint32_t>(table->size()));
    for (const auto &[name, code] : *table) {
      put_text(blob, name);
      put_text(blob, code);
    }
  }
  return blob;
}

// A name without a code comes back as the caller's own text, so the result lives only as long as
// that text.
std::string_view Vocabulary::state_code(std::string_view name) const {
  const auto it = state_by_name_.find(folded(name));
  return it == state_by_name_.end() ? name : std::string_view(it->second);
}

std::string_view Vocabulary::unit_code(std::string_view name) const {
  // Empty and "unknown" map to "Z" before any lookup, and the comparison is exact: "Unknown" goes
  // on to the lookup.
  if (name.empty() || name == "unknown") return "Z";
  const auto it = unit_by_name_.find(folded(name));
  return it == unit_by_name_.end() ? name : std::string_view(it->second);
}

namespace {

// The text of a bq_bytes buffer; exhausted memory ends the process, as
// everywhere else in the tool.
std::string taken(bq_bytes &bytes) {
  // The bytes are copied out before bq_bytes_free releases the buffer.
  if (bytes.failed) std::abort();
  std::string out(reinterpret_cast<const char *>(bytes.data), bytes.len);
  bq_bytes_free(&bytes);
  return out;
}

}  // namespace

std::string Vocabulary::state_name(std::string_view code) const {
  bq_bytes out{};
  bq_state_back(&c_view_, code.data(), code.size(), &out);
  return taken(out);
}

std::string Vocabulary::unit_name(std::string_view code) const {
  bq_bytes out{};
  bq_unit_back(&c_view_, code.data(), code.size(), &out);
  return taken(out);
}

std::optional<std::string> sending_problem(const Vocabulary &vocabulary) {
  bq_error error{};
  // A nonzero result means the vocabulary may be sent; otherwise error names the field and the
  // reason.
  if (bq_vocabulary_check(&vocabulary.c_view(), &error) != 0) return std::nullopt;
  return std::string(error.field) + " " + error.reason;
}

const Vocabulary &default_vocabulary() {
  // Built once, on the first call, and shared by every caller after that.
  static const Vocabulary vocabulary(
      4, false,
      {{"Cel", "C"},
       {"%RH", "H"},
       {"nm", "n"},
       {"lx", "L"},
       {"hPa", "P"},
       {"ppm", "M"},
       {"dB", "D"},
       {"%", "p"}},
      {{"OK", "o"}, {"ON", "1"}, {"OFF", "0"}, {"WARN", "w"}, {"ERR", "e"}});
  return vocabulary;
}

std::optional<Vocabulary> parse_vocabulary(std::string_view text, std::string &error) {
  const auto doc = parse_json(text, error);
  if (!doc) return std::nullopt;
  if (!doc->is(JsonValue::Kind::kObject)) {
    error = "a vocabulary is a JSON object";
    return std::nullopt;
  }
  // An absent member keeps this default; absent units or states mean no pairs, not the built-in
  // ones.
  uint32_t scale_exp = 4;
  bool ts_to_ms = false;
  Vocabulary::Pairs units, states;
  for (const auto &[name, value] : doc->members) {
    if (name == "scale_exp") {
      if (!value.is(JsonValue::Kind::kNumber) || !value.integral || value.number < 0 ||
          value.number > 18) {
        error = "scale_exp must be a whole number from 0 to 18";
        return std::nullopt;
      }
      scale_exp = static_cast<uint32_t>(value.number);
    } else if (name == "ts_to_ms") {
      if (!value.is(JsonValue::Kind::kBool)) {
        error = "ts_to_ms must be true or false";
        return std::nullopt;
      }
      ts_to_ms = value.boolean;
    } else if (name == "units" || name == "states") {
      // A second "units" or "states" member replaces the pairs of the first.
      auto pairs = read_pairs(value, name, error);
      if (!pairs) return std::nullopt;
      (name == "units" ? units : states) = std::move(*pairs);
    } else {
      error = "unknown member \"" + name + "\" (expected scale_exp, ts_to_ms, units, states)";
      return std::nullopt;
    }
  }
  // Codes are checked only after every member has been read, states before units.
  for (const auto &[name, code] : states) {
    if (auto bad = separator_problem(code, kStateSeparators)) {
      error = "state code of \"" + name + "\" " + *bad;
      return std::nullopt;
    }
  }
  for (const auto &[name, code] : units) {
    if (auto bad = separator_problem(code, kUnitSeparators)) {
      error = "unit code of \"" + name + "\" " + *bad;
      return std::nullopt;
    }
  }
  return Vocabulary(scale_exp, ts_to_ms, std::move(units), std::move(states));
}

std::optional<std::string> read_file(const std::string &path, std::string &error) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string content;
  char buf[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    error = path + ": read error";
    return std::nullopt;
  }
  return content;
}

std::optional<Vocabulary> load_vocabulary(const std::string &path, std::string &error) {
  const auto text = read_file(path, error);
  if (!text) return std::nullopt;
  auto vocabulary = parse_vocabulary(*text, error);
  // read_file's errors already carry the path, so only parse errors get it added here.
  if (!vocabulary) error = path + ": " + error;
  return vocabulary;
}

}  // namespace nucore::tool
