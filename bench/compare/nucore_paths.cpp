/*
 * Builds the byte inputs this library's exported C functions take and checks what comes back. The
 * inputs are a compressor description, one FactRecord per fact, and batch requests that wrap those
 * records. Every integer is written big-endian and every text is prefixed with its u32 length. A
 * caller builds the records first, then passes them to batch_requests with the facts they came
 * from, and patches each request's ctx_id with set_batch_ctx before each round. Helpers encode
 * Base64, turn a line into a seed record, and compare a fact's JSON against the Fact it came from.
 */
#include "nucore_paths.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "brenvolquist_nucore.h"

namespace compare {
namespace {

// Writes v big-endian, most significant byte first: 0x01020304 appends bytes 01 02 03 04.
void put_u32(std::string &out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void put_u64(std::string &out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v >> 32));
  put_u32(out, static_cast<uint32_t>(v));
}

void put_text(std::string &out, std::string_view text) {
  // The length is cut to 32 bits, so the reader sees text as a u32 count followed by that many raw
  // bytes.
  put_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

constexpr uint32_t kAbsent = 0xFFFFFFFFu;

// The raw text of a member's value in a flat compact JSON object.
std::string_view member(std::string_view json, std::string_view key) {
  std::string needle = "\"";
  needle.append(key);
  needle.append("\":");
  const size_t at = json.find(needle);
  if (at == std::string_view::npos) return {};
  std::string_view rest = json.substr(at + needle.size());
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    return rest.substr(0, rest.find('"'));
  }
  return rest.substr(0, rest.find_first_of(",}"));
}

}  // namespace

std::string_view unit_code(std::string_view unit) {
  if (unit == "Cel") return "C";
  if (unit == "%RH") return "P";
  // Any unit other than the two above maps to "n".
  return "n";  // nm
}

std::string compressor_blob() {
  std::string out;
  // Layout: scale exponent, a zero flag byte, three (unit, code) text pairs, then two (state,
  // code) text pairs.
  put_u32(out, kScaleExp);
  out.push_back('\0');  // ts_to_ms off: AbsT is already in milliseconds
  put_u32(out, 3);
  for (const std::string_view unit : {"Cel", "%RH", "nm"}) {
    put_text(out, unit);
    put_text(out, unit_code(unit));
  }
  put_u32(out, 2);
  put_text(out, kSensorState);
  put_text(out, kSensorStateCode);
  put_text(out, kDeviceState);
  put_text(out, kDeviceStateCode);
  return out;
}

std::string fact_record(const Fact &fact) {
  std::string out;
  put_text(out, std::to_string(fact.node));
  put_text(out, kDeviceState);
  // The time goes out as the raw bits of a double, not as an integer.
  put_u64(out, std::bit_cast<uint64_t>(static_cast<double>(fact.time_ms)));
  put_u32(out, kSensorCount);
  for (size_t k = 0; k < kSensorCount; ++k) {
    put_text(out, kSensors[k].id);
    put_text(out, kSensorState);
    // Each sensor value is sent as its exact double bits, and the compressor's scale applies only
    // on the receiving side.
    put_u64(out, std::bit_cast<uint64_t>(fact.values[k]));
    put_text(out, kSensors[k].unit);
  }
  for (int tail = 0; tail < 3; ++tail) put_u32(out, kAbsent);  // geohash, url, msg
  return out;
}

std::vector<std::string> batch_requests(uint64_t compressor,
                                        const std::vector<std::string> &records,
                                        const std::vector<Fact> &facts, size_t first, size_t last,
                                        size_t batch_size, std::string_view root) {
  std::vector<std::string> requests;
  // Splits [first, last) into consecutive runs. With first 0, last 10 and batch_size 4, it builds
  // requests for [0,4), [4,8) and [8,10). records and facts are indexed alike, so records[i] must
  // be the record of facts[i].
  for (size_t begin = first; begin < last; begin += batch_size) {
    const size_t end = std::min(last, begin + batch_size);
    std::string req;
    put_u64(req, compressor);
    // This placeholder occupies bytes 8 to 15, right after the u64 compressor handle;
    // set_batch_ctx overwrites exactly these bytes.
    put_u64(req, 0);  // ctx_id, set per round
    put_u32(req, static_cast<uint32_t>(end - begin));
    put_text(req, root);
    for (size_t i = begin; i < end; ++i) {
      // Each item is the node id, a zero byte, then the length-prefixed record.
      put_u32(req, facts[i].node);
      req.push_back('\0');
      put_text(req, records[i]);
    }
    requests.push_back(std::move(req));
  }
  return requests;
}

void set_batch_ctx(std::string &request, uint64_t ctx_id) {
  // Writes ctx_id big-endian, the same byte order put_u64 uses, so the request must be at least 16
  // bytes long.
  for (int i = 0; i < 8; ++i) request[8 + i] = static_cast<char>(ctx_id >> (56 - 8 * i));
}

size_t write_base64(const uint8_t *bytes, size_t n, char *out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char *p = out;
  size_t i = 0;
  // Each full 3-byte group becomes four 6-bit indices. A leftover of one byte yields two
  // characters plus "==", and a leftover of two yields three plus "=". For n = 4 that is one group
  // and then one leftover byte, 8 characters in all.
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = '=';
  }
  return static_cast<size_t>(p - out);
}

size_t timestamp_text(const uint8_t *ts, char *out) {
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint64_t v = 0;
  // Six bytes make 48 bits, exactly eight 6-bit characters. The first character takes bits 47 to
  // 42 (shift 42), and the last takes bits 5 to 0.
  for (size_t i = 0; i < 6; ++i) v = (v << 8) | ts[i];
  for (size_t i = 0; i < 8; ++i) out[i] = kUrl[(v >> (6 * (7 - i))) & 63];
  return 8;
}

size_t decomposed_seed(std::string_view aid_tid, std::string_view line,
                       std::vector<uint8_t> &seed) {
  std::vector<uint8_t> parts(4 * line.size() + 64);
  const int32_t n = bq_auto_decompose_input(line.data(), line.size(), parts.data(), parts.size());
  // A result must be longer than the 12-byte header of ts_len, sig_len and count.
  if (n <= 12) return 0;
  const auto u32_at = [&](size_t at) {
    return (uint32_t{parts[at]} << 24) | (uint32_t{parts[at + 1]} << 16) |
           (uint32_t{parts[at + 2]} << 8) | parts[at + 3];
  };
  const uint32_t ts_len = u32_at(0);
  const uint32_t sig_len = u32_at(4);
  const uint32_t count = u32_at(8);
  // The decomposed output holds the header, the ts bytes, the sig bytes, count u32 lengths, then
  // the values back to back. With ts_len 6, sig_len 3 and count 2, sig is at 18, the lengths at 21
  // and the values at 29.
  const size_t sig_at = 12 + size_t{ts_len};
  const size_t lens_at = sig_at + sig_len;
  size_t value_at = lens_at + 4 * size_t{count};
  std::vector<uint8_t> out;
  const auto put_u32 = [&out](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  };
  // Output: 4 aid bytes, u32 1, the tid widened to u32, the length-prefixed sig, count, then each
  // value with its u32 length. The ts bytes are dropped.
  out.insert(out.end(), aid_tid.begin(), aid_tid.begin() + 4);  // aid
  put_u32(1);
  put_u32(static_cast<uint8_t>(aid_tid[4]));  // tid
  put_u32(sig_len);
  out.insert(out.end(), parts.begin() + static_cast<ptrdiff_t>(sig_at),
             parts.begin() + static_cast<ptrdiff_t>(lens_at));
  put_u32(count);
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t len = u32_at(lens_at + 4 * size_t{k});
    put_u32(len);
    out.insert(out.end(), parts.begin() + static_cast<ptrdiff_t>(value_at),
               parts.begin() + static_cast<ptrdiff_t>(value_at + len));
    value_at += len;
  }
  // seed keeps its size; only its first out.size() bytes are overwritten.
  if (out.size() > seed.size()) return 0;
  std::copy(out.begin(), out.end(), seed.begin());
  return out.size();
}

bool fact_json_matches(std::string_view json, const Fact &fact, std::string &reason) {
  const auto differs = [&](std::string_view key, std::string_view got, std::string_view want) {
    if (got == want) return false;
    reason = std::string(key) + " is '" + std::string(got) + "', not '" + std::string(want) + "'";
    return true;
  };
  // Checks run in order and stop at the first mismatch, leaving reason describing only that one.
  if (differs("id", member(json, "id"), std::to_string(fact.node))) return false;
  if (differs("s", member(json, "s"), kDeviceStateCode)) return false;
  if (differs("t_raw", member(json, "t_raw"), std::to_string(fact.time_ms))) return false;
  for (size_t k = 0; k < kSensorCount; ++k) {
    std::string prefix(1, 's');
    // Sensor k uses the key prefix s1_, s2_ and so on, counting from 1.
    prefix += static_cast<char>('1' + k);
    prefix += '_';
    if (differs(prefix + "id", member(json, prefix + "id"), kSensors[k].id)) return false;
    if (differs(prefix + "s", member(json, prefix + "s"), kSensorStateCode)) return false;
    if (differs(prefix + "u", member(json, prefix + "u"), unit_code(kSensors[k].unit)))
      return false;
    const std::string_view text = member(json, prefix + "v");
    double got = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), got);
    // The expected value is rounded to four decimals, matching kScaleExp. For example, 21.23456
    // becomes 21.2346. The received text must parse completely as a number and lie within 1e-9 of
    // it.
    const double want = std::nearbyint(fact.values[k] * 1e4) / 1e4;
    if (ec != std::errc() || end != text.data() + text.size() || std::fabs(got - want) > 1e-9) {
      reason = prefix + "v is '" + std::string(text) + "', not " + std::to_string(want);
      return false;
    }
  }
  return true;
}

}  // namespace compare
