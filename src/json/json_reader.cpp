/*
 * Reads JSON by pulling one value at a time from a string_view, keeping a position, a nesting
 * depth, a first-item flag and a sticky failure flag. begin_object and begin_array open containers
 * through open, and next_member and next_element advance through step, which handles commas and
 * the closing bracket; next_member also reads the name and ':'. Strings are scanned once by
 * scan_string, eight bytes at a time where possible, and copied into scratch by unescape only when
 * they hold escapes. skip_value recurses through whole values, and json_is_valid pairs it with
 * finish.
 */
#include "json/json_reader.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/utf8.hpp"

namespace nucore {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// How many of the 8 bytes at p need no look inside a string: none of '"',
// '\\', a control byte below 0x20, or (while the string is ASCII so far) a
// byte from 0x80 up. Each test marks the first such byte exactly; a mark
// after the first may be spurious, and only the first counts.
size_t plain_string_bytes(const char *p, bool ascii) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, p, 8);
  // On big-endian hosts the word is byte-swapped so its lowest-order byte is the first byte of the
  // text, matching the ctz-based index below.
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  // Sets the high bit of each zero byte; XOR with a repeated character first turns the bytes equal
  // to it into zeros.
  const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t marks = zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) |
                   ((w - kOnes * 0x20) & ~w & kHigh);
  if (ascii) marks |= w & kHigh;
  // The lowest set bit names the first marked byte, e.g. a '"' at byte 2 sets bit 23, and 23 / 8 =
  // 2 plain bytes.
  return marks == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(marks)) / 8;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at text[i..i+4), or -1.
int32_t hex4(std::string_view text, size_t i) {
  // Callers pass i no greater than text.size(), so the subtraction cannot wrap, and fewer than
  // four remaining bytes refuse the escape.
  if (text.size() - i < 4) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = hex_value(text[i + k]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

bool is_high_surrogate(int32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(int32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// cp is at most 0x10FFFF here; e.g. U+00E9 becomes 0xC3 0xA9 (0xC0 | 3, then 0x80 | 0x29).
void append_utf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool JsonReader::consume(char c) {
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return fail();
}

bool JsonReader::open(char c) {
  if (failed_) return false;
  skip_space();
  // depth_ counts the containers open now, so opening one while 127 are open fails; pos_ stays on
  // the bracket, so offset() names the refused container.
  if (pos_ == text_.size() || text_[pos_] != c || depth_ >= kJsonMaxDepth) return fail();
  ++pos_;
  ++depth_;
  // The first item of the new container needs no comma before it.
  first_ = true;
  return true;
}

bool JsonReader::begin_object() {
  return open('{');
}
bool JsonReader::begin_array() {
  return open('[');
}

JsonStep JsonReader::step(char close) {
  if (failed_) return JsonStep::kFail;
  skip_space();
  if (pos_ == text_.size()) {
    fail();
    return JsonStep::kFail;
  }
  if (text_[pos_] == close) {
    ++pos_;
    --depth_;
    first_ = false;  // the enclosing container now holds this one
    return JsonStep::kEnd;
  }
  // Every item after the first must be preceded by a comma; a comma right before the close is
  // caught when the caller then reads no value.
  if (!first_) {
    if (text_[pos_] != ',') {
      fail();
      return JsonStep::kFail;
    }
    ++pos_;
  }
  first_ = false;
  return JsonStep::kItem;
}

JsonStep JsonReader::next_element() {
  return step(']');
}

JsonStep JsonReader::next_member() {
  const JsonStep s = step('}');
  if (s != JsonStep::kItem) return s;
  // A name must be a string, because read_string fails on any other kind that peek reports.
  const auto name = read_string(name_scratch_);
  if (!name || !consume(':')) {
    fail();
    return JsonStep::kFail;
  }
  name_ = *name;
  return JsonStep::kItem;
}

// Finds the end of the string at pos_ (which holds '"'), checking escapes,
// control bytes and UTF-8; raw is the text between the quotes.
bool JsonReader::scan_string(std::string_view &raw, bool &escaped) {
  const size_t start = pos_ + 1;
  size_t i = start;
  bool ascii = true;
  escaped = false;
  for (;;) {
    // Plain bytes eight at a time, up to the first one that needs a look.
    while (text_.size() - i >= 8) {
      const size_t plain = plain_string_bytes(text_.data() + i, ascii);
      i += plain;
      // Fewer than eight plain bytes means the word holds a byte that needs a look, and i now
      // points at it.
      if (plain < 8) break;
    }
    if (i >= text_.size()) return fail();
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') break;
    if (c < 0x20) return fail();
    // After the first non-ASCII byte the word test no longer marks high bytes, and UTF-8 is
    // instead checked once for the whole string below.
    if (c >= 0x80) ascii = false;
    if (c != '\\') {
      ++i;
      continue;
    }
    escaped = true;
    if (i + 1 >= text_.size()) return fail();
    switch (text_[i + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        i += 2;
        break;
      case 'u': {
        const int32_t u = hex4(text_, i + 2);
        if (u < 0 || is_low_surrogate(u)) return fail();
        i += 6;
        if (is_high_surrogate(u)) {
          if (text_.size() - i < 2 || text_[i] != '\\' || text_[i + 1] != 'u') return fail();
          const int32_t low = hex4(text_, i + 2);
          if (low < 0 || !is_low_surrogate(low)) return fail();
          i += 6;
        }
        break;
      }
      default:
        return fail();
    }
  }
  raw = text_.substr(start, i - start);
  if (!ascii && !is_valid_utf8(raw)) return fail();
  // pos_ moves past the closing quote only on success; after a failure it still holds the opening
  // quote.
  pos_ = i + 1;
  return true;
}

// Decodes the escapes of a string that scan_string accepted.
void JsonReader::unescape(std::string_view raw, std::string &out) {
  out.clear();
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const size_t bs = raw.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, bs - i));
    const char e = raw[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto cp = static_cast<uint32_t>(hex4(raw, i));
        i += 4;
        if (is_high_surrogate(static_cast<int32_t>(cp))) {
          const auto low = static_cast<uint32_t>(hex4(raw, i + 2));
          // hex4 at i + 2 skips the backslash and 'u' of the low half, and the six bytes of that
          // escape are then consumed.
          i += 6;
          // E.g. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
        break;
    }
  }
}

std::optional<std::string_view> JsonReader::read_string(std::string &scratch) {
  if (peek() != JsonKind::kString) {
    fail();
    return std::nullopt;
  }
  std::string_view raw;
  bool escaped = false;
  if (!scan_string(raw, escaped)) return std::nullopt;
  // A string without escapes is returned as a view into the text, with no copy.
  if (!escaped) return raw;
  unescape(raw, scratch);
  return std::string_view(scratch);
}

// Advances over a number at pos_ (which holds '-' or a digit).
bool JsonReader::scan_number(bool &integral) {
  size_t i = pos_;
  const size_t n = text_.size();
  if (text_[i] == '-') ++i;
  if (i == n || !is_digit(text_[i])) return fail();
  // A leading 0 ends the integer part, so "012" scans only "0" and the '1' after it then breaks
  // the syntax that follows.
  if (text_[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(text_[i])) ++i;
  }
  integral = true;
  if (i < n && text_[i] == '.') {
    integral = false;
    ++i;
    // A fraction or exponent needs at least one digit, so "1." and "1e+" fail.
    if (i == n || !is_digit(text_[i])) return fail();
    while (i < n && is_digit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    integral = false;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i == n || !is_digit(text_[i])) return fail();
    while (i < n && is_digit(text_[i])) ++i;
  }
  pos_ = i;
  return true;
}

std::optional<std::string_view> JsonReader::number_text(bool &integral) {
  if (peek() != JsonKind::kNumber) {
    fail();
    return std::nullopt;
  }
  const size_t start = pos_;
  if (!scan_number(integral)) return std::nullopt;
  return text_.substr(start, pos_ - start);
}

std::optional<std::string_view> JsonReader::read_number() {
  bool integral = false;
  return number_text(integral);
}

std::optional<uint64_t> JsonReader::read_u64(uint64_t max) {
  bool integral = false;
  const auto text = number_text(integral);
  if (!text) return std::nullopt;
  if (!integral) {
    fail();
    return std::nullopt;
  }
  const std::string_view digits = *text;
  if (digits.front() == '-') {
    if (digits != "-0") {  // no leading zeros: "-0" is the one negative integer allowed
      fail();
      return std::nullopt;
    }
    return 0;
  }
  uint64_t v = 0;
  // Only digits remain here. Each step checks for overflow and the bound, e.g. with max 255 the
  // text "256" fails at its last digit.
  for (const char c : digits) {
    const auto d = static_cast<uint64_t>(c - '0');
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, d, &v) ||
        v > max) {
      fail();
      return std::nullopt;
    }
  }
  return v;
}

bool JsonReader::skip_literal(std::string_view word) {
  // A truncated word such as "nul" at the end of the text compares unequal and fails.
  if (text_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

bool JsonReader::read_null() {
  // A value of another kind is not a failure here, so the caller can go on to read it some other
  // way.
  if (peek() != JsonKind::kNull) return false;
  return skip_literal("null");
}

bool JsonReader::skip_value() {
  // Recursion goes only through begin_object and begin_array, so its depth is bounded by
  // kJsonMaxDepth.
  switch (peek()) {
    case JsonKind::kObject:
      if (!begin_object()) return false;
      for (;;) {
        const JsonStep s = next_member();
        if (s == JsonStep::kEnd) return true;
        if (s == JsonStep::kFail || !skip_value()) return false;
      }
    case JsonKind::kArray:
      if (!begin_array()) return false;
      for (;;) {
        const JsonStep s = next_element();
        if (s == JsonStep::kEnd) return true;
        if (s == JsonStep::kFail || !skip_value()) return false;
      }
    case JsonKind::kString: {
      std::string_view raw;
      bool escaped = false;
      return scan_string(raw, escaped);
    }
    case JsonKind::kNumber: {
      bool integral = false;
      return scan_number(integral);
    }
    case JsonKind::kTrue:
      return skip_literal("true");
    case JsonKind::kFalse:
      return skip_literal("false");
    case JsonKind::kNull:
      return skip_literal("null");
    // kNone covers the end of the text, a byte that starts no value, and an earlier failure.
    case JsonKind::kNone:
      break;
  }
  return fail();
}

bool JsonReader::finish() {
  if (failed_) return false;
  skip_space();
  // Trailing bytes other than white space fail and set the sticky flag.
  return pos_ == text_.size() || fail();
}

bool json_is_valid(std::string_view text) {
  JsonReader reader(text);
  // Valid text is exactly one value followed by nothing but white space.
  return reader.skip_value() && reader.finish();
}

}  // namespace nucore
