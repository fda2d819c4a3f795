/*
 * Writes a timestamp's low 48 bits as eight URL-safe Base64 characters and reads one back from the
 * first six bytes decoded from a text.
 */
#include "line/timestamp_text.hpp"

#include "codec/base64.hpp"

namespace nucore {

void append_timestamp_text(uint64_t ticks, std::string &out) {
  char text[kTimestampTextLength];
  write_timestamp_text(ticks, text);
  out.append(text, kTimestampTextLength);
}

std::optional<uint64_t> read_timestamp_text(std::string_view text) noexcept {
  uint8_t bytes[kTimestampBytes];
  const auto n = base64_url_decode_head(text, bytes);
  if (!n || *n < kTimestampBytes) return std::nullopt;
  uint64_t v = 0;
  // The first decoded byte is the most significant of the 48 bits.
  for (const uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

}  // namespace nucore
