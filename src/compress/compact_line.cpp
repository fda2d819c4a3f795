/*
 * Turns a binary fact record into its compact line in one pass: write_line reads each field
 * through a ByteReader and appends its text at once. A record found malformed partway leaves
 * partial text, which compress_fact_into cuts back. All three tails are read and the end of the
 * record checked before any tail is written. Timestamps become six big-endian bytes in Base64url,
 * and sensor values are always scaled.
 */
#include "compress/compact_line.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "codec/base64.hpp"
#include "codec/byte_reader.hpp"
#include "codec/utf8.hpp"
#include "compress/scaled_value.hpp"
#include "compress/unit_text.hpp"

namespace nucore {
namespace {

// Timestamps below this are taken for seconds when ts_to_ms is on.
constexpr double kSecondsLimit = 1e11;

// The u32 length that marks an absent OptLenString; any other value is the text's byte count.
constexpr uint32_t kAbsentText = 0xFFFFFFFFu;
constexpr std::string_view kStrippedScheme = "https://";

// An OptLenString: nothing when malformed; a tail that says whether the text
// was present otherwise.
struct Tail {
  bool present;
  std::string_view text;
};

std::optional<Tail> read_tail(ByteReader &reader) {
  const auto length = reader.u32();
  if (!length) return std::nullopt;
  if (*length == kAbsentText) return Tail{false, {}};
  const auto text = reader.bytes(*length);
  // A length beyond the remaining bytes, or text that isn't valid UTF-8, makes the record
  // malformed.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return Tail{true, *text};
}

void append_base64url(std::string_view text, std::string &out) {
  base64_url_append(as_bytes(text), out);
}

// Parses and writes in one pass; the caller rolls out back on failure.
bool write_line(const Compressor &compressor, ByteReader &reader, std::string &out) {
  const auto device_id = reader.len_string();
  if (!device_id) return false;
  const auto device_state = reader.len_string();
  if (!device_state) return false;
  const auto timestamp = reader.f64();
  if (!timestamp) return false;
  const auto sensor_count = reader.u32();
  // A count the rest of the record cannot hold fails before anything is
  // reserved for it.
  if (!sensor_count || *sensor_count > reader.remaining() / kMinSensorRecordBytes) return false;
  // A size guess of 256 bytes for the head and tails plus 24 per sensor; for example, 10 sensors
  // reserve 496 more bytes.
  out.reserve(out.size() + 256 + 24 * size_t{*sensor_count});

  out += *device_id;
  out += '.';
  out += lookup_code(compressor.state_codes, *device_state);
  out += '.';
  append_ts_text(*timestamp, compressor.ts_to_ms, out);
  out += '|';

  for (uint32_t i = 0; i < *sensor_count; ++i) {
    const auto sensor_id = reader.len_string();
    if (!sensor_id) return false;
    const auto sensor_state = reader.len_string();
    if (!sensor_state) return false;
    const auto value = reader.f64();
    if (!value) return false;
    const auto unit = reader.len_string();
    if (!unit) return false;
    out += *sensor_id;
    out += '>';
    out += lookup_code(compressor.state_codes, *sensor_state);
    out += '.';
    append_unit_text(compressor, *unit, out);
    out += ':';
    append_scaled(*value, compressor.scale, true, out);
    out += '|';
  }

  const auto geohash = read_tail(reader);
  if (!geohash) return false;
  const auto url = read_tail(reader);
  if (!url) return false;
  const auto msg = read_tail(reader);
  if (!msg) return false;
  if (!reader.at_end()) return false;

  if (geohash->present) {
    out += '&';
    out += geohash->text;
    out += '|';
  }
  if (url->present) {
    std::string_view text = url->text;
    if (text.starts_with(kStrippedScheme)) text.remove_prefix(kStrippedScheme.size());
    out += '#';
    append_base64url(text, out);
    out += '|';
  }
  if (msg->present) {
    out += '@';
    append_base64url(msg->text, out);
  }
  return true;
}

}  // namespace

uint64_t timestamp_ticks(double timestamp, bool ts_to_ms) noexcept {
  double t = timestamp;
  // For example, 1.7e9 seconds becomes 1.7e12 milliseconds, while a value already at 1e11 or above
  // is left as it is.
  if (ts_to_ms && t < kSecondsLimit) t *= 1000;
  t = std::trunc(t);
  if (!(t > 0)) return 0;  // negative, zero and NaN
  constexpr double kTwo64 = 18446744073709551616.0;
  // 2^64 is the first double that doesn't fit in uint64, so it is caught before the cast.
  if (t >= kTwo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(t);
}

void append_ts_text(double timestamp, bool ts_to_ms, std::string &out) {
  const uint64_t ticks = timestamp_ticks(timestamp, ts_to_ms);
  uint8_t bytes[kTsBytes];
  for (size_t i = 0; i < kTsBytes; ++i)
    bytes[i] = static_cast<uint8_t>(ticks >> (8 * (kTsBytes - 1 - i)));
  base64_url_append(bytes, out);
}

bool compress_fact_into(const Compressor &compressor, std::span<const uint8_t> record,
                        std::string &out) {
  const size_t start = out.size();
  ByteReader reader(record);
  if (write_line(compressor, reader, out)) return true;
  // Removes only what this record appended, keeping earlier lines already in out.
  out.resize(start);
  return false;
}

std::optional<std::string> compress_fact(const Compressor &compressor,
                                         std::span<const uint8_t> record) {
  std::string line;
  if (!compress_fact_into(compressor, record, line)) return std::nullopt;
  return line;
}

}  // namespace nucore
