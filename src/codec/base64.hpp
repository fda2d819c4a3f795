// Base64 in the two flavours of the protocol, never mixed:
// - standard alphabet ('+', '/') with canonical '=' padding, for binary data
//   inside JSON (packets of decompress requests, stored values in registry files);
// - URL-safe alphabet ('-', '_') without padding, inside compact lines.
// Decoders are strict: no white space, canonical padding where padding is
// used and none where it is not, zero unused bits in the last character.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nucore {

void base64_std_append(std::span<const uint8_t> bytes, std::string &out);
void base64_url_append(std::span<const uint8_t> bytes, std::string &out);

[[nodiscard]] inline std::string base64_std_encode(std::string_view bytes) {
  std::string out;
  base64_std_append({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()}, out);
  return out;
}
[[nodiscard]] inline std::string base64_url_encode(std::string_view bytes) {
  std::string out;
  base64_url_append({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()}, out);
  return out;
}

[[nodiscard]] std::optional<std::string> base64_std_decode(std::string_view text);
[[nodiscard]] std::optional<std::string> base64_url_decode(std::string_view text);

// The same strict decoders without allocating: the decoded length, with its
// first min(length, head.size()) bytes written to head; nothing (head then
// holds garbage) when the text is not strict.
[[nodiscard]] std::optional<size_t> base64_std_decode_head(std::string_view text,
                                                           std::span<uint8_t> head) noexcept;
[[nodiscard]] std::optional<size_t> base64_url_decode_head(std::string_view text,
                                                           std::span<uint8_t> head) noexcept;

// The standard Base64 at the start of text, which runs up to the first byte
// that is neither in the alphabet nor '=' (the closing quote of a JSON
// string, say): the run's length and its decoding as base64_std_decode_head
// decodes it, nothing when the run is not strict. Bytes of head past the
// decoded length may be overwritten.
struct Base64Run {
  size_t text_size = 0;
  size_t decoded_size = 0;
};
[[nodiscard]] std::optional<Base64Run> base64_std_decode_run(std::string_view text,
                                                             std::span<uint8_t> head) noexcept;

}  // namespace nucore
