// Packet header parsing and command classification: stateless helpers.
#include "brenvolquist_nucore.h"
#include "frame/packet.hpp"

extern "C" {

// Fills nine slots and returns 1, or returns 0 with out untouched when any pointer is null, slots
// is below 9 or the packet does not parse.
int32_t bq_parse_header_min(const uint8_t *packet, size_t len, uint64_t *out,
                            size_t slots) noexcept {
  if (packet == nullptr || out == nullptr || slots < 9) return 0;
  const auto read = nucore::read_packet({packet, len});
  if (!read) return 0;
  const nucore::PacketHeader &h = read->header;
  out[0] = h.cmd;
  out[1] = h.base_cmd;
  out[2] = h.secure ? 1 : 0;
  out[3] = h.route_count;
  // Four per route plus two, computed in 64 bits: 3 routes give 14.
  out[4] = 4 * uint64_t{h.route_count} + 2;
  out[5] = h.source_aid;
  out[6] = h.tid;
  out[7] = h.timestamp_raw;
  out[8] = h.crc16_ok ? 1 : 0;
  return 1;
}

int32_t bq_cmd_is_data(uint8_t cmd) noexcept {
  return nucore::cmd_is_data(cmd) ? 1 : 0;
}

uint8_t bq_cmd_normalize_data(uint8_t cmd) noexcept {
  return nucore::cmd_base(cmd);
}

// FULL, HEART and DIFF map to the command value one above them. Every other command is returned
// unchanged.
uint8_t bq_cmd_secure_variant(uint8_t cmd) noexcept {
  switch (cmd) {
    case BQ_CMD_FULL:
    case BQ_CMD_HEART:
    case BQ_CMD_DIFF:
      return static_cast<uint8_t>(cmd + 1);
    default:
      return cmd;
  }
}

}  // extern "C"
