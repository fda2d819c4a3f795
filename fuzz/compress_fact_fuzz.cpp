// bq_compress_fact_v1 on arbitrary FactRecords with fixed compressors (the
// first input byte picks one). The record's acceptance is compared with this
// harness's own reading; an accepted record's line must follow the count
// rule, start with the device head and timestamp text, end with the message,
// and, when no written text carries a separator, decompose into two values
// per sensor.
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "brenvolquist_nucore.h"
#include "fuzz_support.hpp"

namespace {

// Each text field is kept as a view into the fuzz input, so a Fact is only valid while that input
// is.
struct Sensor {
  std::string_view id, state, unit;
};

struct Fact {
  std::string_view device_id, device_state;
  double ts = 0;
  std::vector<Sensor> sensors;
  std::optional<std::string_view> geohash, url, msg;
};

bool text(fuzz::Cursor &c, std::string_view &v) {
  return c.len_bytes(v) && fuzz::utf8_ok(v);
}

// Reads an optional field: a u32 of 0xFFFFFFFF marks it absent and is consumed, leaving v empty;
// any other count rewinds to the same position so the field is re-read as length-prefixed UTF-8
// text.
bool tail(fuzz::Cursor &c, std::optional<std::string_view> &v) {
  const size_t at = c.pos;
  uint32_t n = 0;
  if (!c.u32(n)) return false;
  if (n == 0xFFFFFFFFu) return true;
  c.pos = at;
  std::string_view s;
  if (!text(c, s)) return false;
  v = s;
  return true;
}

// Record layout: device id, device state, timestamp as raw double bits, sensor count, then per
// sensor id, state, eight value bytes and unit, then geohash, url and message tails. Any short,
// non-UTF-8 or trailing byte rejects the whole record.
std::optional<Fact> read_fact(std::span<const uint8_t> bytes) {
  fuzz::Cursor c{bytes};
  Fact f;
  uint64_t bits = 0;
  uint32_t count = 0;
  if (!text(c, f.device_id) || !text(c, f.device_state) || !c.u64(bits) || !c.u32(count))
    return std::nullopt;
  f.ts = std::bit_cast<double>(bits);
  for (uint32_t i = 0; i < count; ++i) {
    Sensor s;
    uint64_t value = 0;
    // The sensor value is read only to advance the cursor; no check here depends on it.
    if (!text(c, s.id) || !text(c, s.state) || !c.u64(value) || !text(c, s.unit))
      return std::nullopt;
    f.sensors.push_back(s);
  }
  if (!tail(c, f.geohash) || !tail(c, f.url) || !tail(c, f.msg) || c.left() != 0)
    return std::nullopt;
  return f;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// ts_to_ms and states must mirror what make_compressor was given, since ticks and state_code
// rebuild the expected head from them.
struct Fixed {
  uint64_t handle;
  bool ts_to_ms;
  bool clean_codes;  // no code holds a separator
  Pairs states;      // names in lower case
};

// Blob layout: u32 scale exponent, one ts_to_ms byte, then the unit pairs and the state pairs,
// each list count-prefixed.
uint64_t make_compressor(uint32_t scale_exp, uint8_t ts_to_ms, const Pairs &units,
                         const Pairs &states) {
  std::string blob;
  fuzz::put_u32(blob, scale_exp);
  blob += static_cast<char>(ts_to_ms);
  for (const auto *pairs : {&units, &states}) {
    fuzz::put_u32(blob, static_cast<uint32_t>(pairs->size()));
    for (const auto &[name, code] : *pairs) {
      fuzz::put_bytes(blob, name);
      fuzz::put_bytes(blob, code);
    }
  }
  const uint64_t h = bq_compressor_create_v1(fuzz::bytes_of(blob).data(), blob.size());
  if (h == 0) std::abort();
  return h;
}

// The compressors are created once, on the first call; the pick wraps modulo 3, so a first byte of
// 5 selects the third one.
const Fixed &compressor(uint8_t pick) {
  static const Pairs states0 = {{"on", "1"}, {"ok", "O"}};
  static const Pairs states2 = {{"x", ";"}, {"y", ">"}};
  static const Fixed fixed[] = {
      {make_compressor(4, 1,
                       {{"km", "K"},
                        {"\xC2\xB0"
                         "c",
                         "C"},
                        {"", "E"},
                        {"kw", "P"}},
                       states0),
       true, true, states0},
      {make_compressor(0, 0, {}, {}), false, true, {}},
      {make_compressor(18, 0, {{"m", "|"}, {"s", ":"}}, states2), false, false, states2},
  };
  return fixed[pick % 3];
}

uint64_t ticks(double t, bool ts_to_ms) {
  if (ts_to_ms && t < 1e11) t *= 1000;
  t = std::trunc(t);
  if (!(t > 0)) return 0;
  if (t >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(t);
}

// Only ASCII letters are folded; a name with no entry is returned as given, not lowered, so "Off"
// stays "Off" while "ON" maps to "1" under the first compressor.
std::string state_code(const Fixed &c, std::string_view name) {
  std::string lower(name);
  for (char &ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (const auto &[n, code] : c.states)
    if (n == lower) return code;
  return std::string(name);
}

bool has_any(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const Fixed &c = compressor(data[0]);
  const uint8_t *record = data + 1;
  const size_t len = size - 1;
  const auto mine = read_fact({record, len});

  // With no buffer the call answers 0 for a rejected record and minus the line length for an
  // accepted one.
  const int32_t need = bq_compress_fact_v1(c.handle, record, len, nullptr, 0);
  FUZZ_CHECK((need != 0) == mine.has_value());
  if (!mine) return 0;
  FUZZ_CHECK(need < 0);
  const size_t n = static_cast<size_t>(-need);
  std::string line(n, '\x5A');
  // A buffer one byte short must give the same negative answer and leave every sentinel byte
  // untouched.
  if (n > 0) {
    FUZZ_CHECK(bq_compress_fact_v1(c.handle, record, len, line.data(), n - 1) == need);
    for (const char ch : line) FUZZ_CHECK(ch == '\x5A');
  }
  FUZZ_CHECK(bq_compress_fact_v1(c.handle, record, len, line.data(), n) == -need);

  // Head: device_id "." state code "." eight timestamp characters "|".
  const uint64_t t = ticks(mine->ts, c.ts_to_ms);
  std::string six;
  // Only the low 48 bits are written, big-endian, so the six bytes encode to exactly eight
  // characters.
  for (int i = 5; i >= 0; --i) six += static_cast<char>(t >> (8 * i));
  const std::string ts_text = nucore::base64_url_encode(six);
  const std::string head =
      std::string(mine->device_id) + "." + state_code(c, mine->device_state) + "." + ts_text + "|";
  FUZZ_CHECK(line.starts_with(head));
  if (mine->msg) {
    const std::string end = "@" + nucore::base64_url_encode(*mine->msg);
    FUZZ_CHECK(line.ends_with(end));
  }

  // With no separator in any written text, the line splits as written.
  bool clean = c.clean_codes && !has_any(mine->device_id, ";|") &&
               !has_any(mine->device_state, ";|") &&
               !(mine->geohash && has_any(*mine->geohash, ";|>"));
  for (const Sensor &s : mine->sensors)
    clean = clean && !has_any(s.id, ";|") && !has_any(s.state, ";|") && !has_any(s.unit, ";|");
  if (!clean) return 0;
  // A clean line must yield the same timestamp text, a state and value pair per sensor, and a
  // signature ending in '|'.
  const auto d = nucore::decompose_line(line);
  FUZZ_CHECK(d.ok());
  FUZZ_CHECK(d->ts_text == ts_text);
  FUZZ_CHECK(d->vals.size() == 2 * mine->sensors.size());
  FUZZ_CHECK(!d->sig.empty() && d->sig.back() == '|');
  return 0;
}
