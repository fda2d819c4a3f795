// The packet frame: command, route count r, r addresses (the last is the
// source), template id, 48-bit timestamp, body, CRC-8 of the body, CRC-16 of
// everything before it. Packets built here always have r = 1 (n + 16 bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace nucore {

inline constexpr uint8_t kCmdFull = 63;
inline constexpr uint8_t kCmdFullSecure = 64;
inline constexpr uint8_t kCmdHeart = 127;
inline constexpr uint8_t kCmdHeartSecure = 128;
inline constexpr uint8_t kCmdDiff = 170;
inline constexpr uint8_t kCmdDiffSecure = 171;

[[nodiscard]] constexpr bool cmd_is_data(uint8_t cmd) {
  return cmd == kCmdFull || cmd == kCmdFullSecure || cmd == kCmdHeart || cmd == kCmdHeartSecure ||
         cmd == kCmdDiff || cmd == kCmdDiffSecure;
}
[[nodiscard]] constexpr bool cmd_is_secure(uint8_t cmd) {
  return cmd == kCmdFullSecure || cmd == kCmdHeartSecure || cmd == kCmdDiffSecure;
}
[[nodiscard]] constexpr uint8_t cmd_base(uint8_t cmd) {
  return cmd_is_secure(cmd) ? static_cast<uint8_t>(cmd - 1) : cmd;
}

struct PacketHeader {
  uint8_t cmd = 0;
  uint8_t route_count = 0;
  uint32_t source_aid = 0;
  uint32_t tid = 0;
  uint64_t timestamp_raw = 0;
  uint8_t base_cmd = 0;
  bool secure = false;
  bool crc16_ok = false;
};

// A packet built here: command, route count 1, address, template id and the
// six timestamp bytes, then body, CRC-8 and CRC-16.
inline constexpr size_t kPacketTsBytes = 6;
inline constexpr size_t kPacketHeaderBytes = 7 + kPacketTsBytes;

// The first six bytes of ts_text; false when ts_text is not strict URL-safe
// Base64 of at least 6 bytes (the only timestamp texts a packet can carry).
[[nodiscard]] bool ts_bytes_of(std::string_view ts_text, std::span<uint8_t, kPacketTsBytes> ts);

// Appends the framed packet to out; false (out unchanged) when tid > 255 or
// ts_text cannot be framed.
[[nodiscard]] bool append_packet(std::string &out, uint8_t cmd, uint32_t aid, uint32_t tid,
                                 std::string_view ts_text, std::string_view body);
// The same with the timestamp bytes already taken from ts_text (ts_bytes_of).
[[nodiscard]] bool append_packet(std::string &out, uint8_t cmd, uint32_t aid, uint32_t tid,
                                 std::span<const uint8_t, kPacketTsBytes> ts,
                                 std::string_view body);

// Frames a packet; nothing when tid > 255 or ts_text is not strict URL-safe
// Base64 of at least 6 bytes.
[[nodiscard]] std::optional<std::string> build_packet(uint8_t cmd, uint32_t aid, uint32_t tid,
                                                      std::string_view ts_text,
                                                      std::string_view body);

enum class PacketError { kTooShort, kIncompleteHeader };

struct ReadPacket {
  PacketHeader header;
  std::string_view body;  // view into the packet bytes
  std::string ts_text;    // the six timestamp bytes, URL-safe Base64 (8 chars)
};

// Checks lengths (< 5 bytes: too short; < 4r + 12: incomplete header), reads
// the header and checks the CRC-16 (reported in crc16_ok, not refused).
[[nodiscard]] std::variant<ReadPacket, PacketError> read_packet(std::span<const uint8_t> packet);

}  // namespace nucore
