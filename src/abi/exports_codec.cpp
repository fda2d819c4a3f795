// Base62 and CRC exports: value results, not the count rule.
#include <cstring>

#include "brenvolquist_nucore.h"
#include "codec/base62.hpp"
#include "codec/crc.hpp"

extern "C" {

// Writes the Base62 text of value plus a terminating NUL and returns 1, or returns 0 with nothing
// written. Even the shortest text is one digit plus the NUL, hence the minimum of 2. For example,
// -62 has two digits and a sign, so n is 3 and capacity must be at least 4.
int32_t bq_b62_encode_i64(int64_t value, char *out, size_t capacity) noexcept {
  if (out == nullptr || capacity < 2) return 0;
  char buf[nucore::kBase62MaxText];
  const size_t n = nucore::base62_write(value, buf);
  if (n >= capacity) return 0;  // no room for the NUL as well
  std::memcpy(out, buf, n);
  out[n] = '\0';
  return 1;
}

// ok is cleared first, so every early return reports failure. Digits beyond 64 bits wrap modulo
// 2^64 instead of failing.
int64_t bq_b62_decode_i64(const char *text, int32_t *ok) noexcept {
  if (ok != nullptr) *ok = 0;
  if (text == nullptr) return 0;
  const auto value = nucore::base62_parse_wrapping(std::string_view(text));
  if (!value) return 0;
  if (ok != nullptr) *ok = 1;
  return *value;
}

uint8_t bq_crc8(const uint8_t *data, size_t len, uint8_t poly, uint8_t init) noexcept {
  // A null or empty input returns init unchanged, the same as a CRC over zero bytes.
  if (data == nullptr || len == 0) return init;
  return nucore::crc8_bitwise({data, len}, poly, init);
}

uint16_t bq_crc16_ccitt_pub(const uint8_t *data, size_t len, uint16_t poly,
                            uint16_t init) noexcept {
  if (data == nullptr || len == 0) return init;
  return nucore::crc16_bitwise({data, len}, poly, init);
}

}  // extern "C"
