// Packets as text: standard Base64 (with '=' padding) and hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nucore::tool {

void append_base64(std::string &out, std::string_view bytes);

// Strict standard Base64: canonical padding, zero unused bits, no white space.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text);

// Hexadecimal digits in pairs; spaces, ':' and a leading "0x" are allowed.
[[nodiscard]] std::optional<std::string> decode_hex(std::string_view text);

// Lower-case hex pairs separated by spaces.
[[nodiscard]] std::string hex_bytes(std::string_view bytes);

enum class PacketEncoding : uint8_t { kAuto, kBase64, kHex };

// kAuto reads hex when the text is made of hex digits (and the separators
// decode_hex allows) and has an even number of digits, Base64 otherwise.
[[nodiscard]] std::optional<std::string> decode_packet_text(std::string_view text,
                                                            PacketEncoding encoding);

}  // namespace nucore::tool
