// The packet frame: command, route count r, r addresses (the last is the
// source), template id, 48-bit timestamp, body, CRC-8 of the body, CRC-16 of
// everything before it. Packets built here always have r = 1 (n + 16 bytes).
// The frame knows the timestamp as its six bytes only; its text is the
// line's business.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "brenvolquist_nucore.h"
#include "common/result.hpp"

namespace nucore {

[[nodiscard]] constexpr bool cmd_is_data(uint8_t cmd) {
  return cmd == BQ_CMD_FULL || cmd == BQ_CMD_FULL_SECURE || cmd == BQ_CMD_HEART ||
         cmd == BQ_CMD_HEART_SECURE || cmd == BQ_CMD_DIFF || cmd == BQ_CMD_DIFF_SECURE;
}
[[nodiscard]] constexpr bool cmd_is_secure(uint8_t cmd) {
  return cmd == BQ_CMD_FULL_SECURE || cmd == BQ_CMD_HEART_SECURE || cmd == BQ_CMD_DIFF_SECURE;
}
[[nodiscard]] constexpr uint8_t cmd_base(uint8_t cmd) {
  return cmd_is_secure(cmd) ? static_cast<uint8_t>(cmd - 1) : cmd;
}

struct PacketHeader {
  uint8_t cmd = 0;
  uint8_t route_count = 0;
  uint32_t source_aid = 0;
  uint32_t tid = 0;
  uint64_t timestamp_raw = 0;  // the six timestamp bytes, big-endian
  uint8_t base_cmd = 0;
  bool secure = false;
  bool crc16_ok = false;
};

// A packet built here: command, route count 1, address, template id and the
// six timestamp bytes, then body, CRC-8 and CRC-16.
inline constexpr size_t kPacketTsBytes = 6;
inline constexpr size_t kPacketHeaderBytes = 7 + kPacketTsBytes;

enum class FrameError : uint8_t { kTemplateIdTooLarge };

// Appends the framed packet, its timestamp the low 48 bits of timestamp_raw,
// to out; fails (out unchanged) when tid > 255.
[[nodiscard]] Result<void, FrameError> append_packet(std::string &out, uint8_t cmd, uint32_t aid,
                                                     uint32_t tid, uint64_t timestamp_raw,
                                                     std::string_view body);

enum class PacketError : uint8_t { kTooShort, kIncompleteHeader };

struct ReadPacket {
  PacketHeader header;
  std::string_view body;  // view into the packet bytes
};

// Checks lengths (< 5 bytes: too short; < 4r + 12: incomplete header), reads
// the header and checks the CRC-16 (reported in crc16_ok, not refused).
[[nodiscard]] Result<ReadPacket, PacketError> read_packet(std::span<const uint8_t> packet);

}  // namespace nucore
