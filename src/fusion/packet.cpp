/*
 * Builds and reads packets laid out as a command byte, a route count, four bytes per route, a
 * one-byte tid, six timestamp bytes, the body, a CRC-8 of the body and a big-endian CRC-16 over
 * everything before it. build_packet writes one route holding aid. read_packet finds each field at
 * offsets scaled by the route count.
 */
#include "fusion/packet.hpp"

#include "codec/base64.hpp"
#include "codec/byte_reader.hpp"
#include "codec/crc.hpp"

namespace nucore {

std::optional<std::string> build_packet(uint8_t cmd, uint32_t aid, uint32_t tid,
                                        std::string_view ts_text, std::string_view body) {
  // The tid travels in one byte.
  if (tid > 255) return std::nullopt;
  const auto ts = base64_url_decode(ts_text);
  if (!ts || ts->size() < 6) return std::nullopt;

  std::string packet;
  packet.reserve(body.size() + 16);
  packet.push_back(static_cast<char>(cmd));
  packet.push_back('\x01');
  put_u32(packet, aid);
  packet.push_back(static_cast<char>(tid));
  packet.append(*ts, 0, 6);
  packet.append(body);
  // The CRC-16 covers the CRC-8 byte too.
  packet.push_back(static_cast<char>(packet_crc8(as_bytes(body))));
  const uint16_t crc16 = packet_crc16(as_bytes(packet));
  packet.push_back(static_cast<char>(crc16 >> 8));
  packet.push_back(static_cast<char>(crc16));
  return packet;
}

std::variant<ReadPacket, PacketError> read_packet(std::span<const uint8_t> packet) {
  if (packet.size() < 5) return PacketError::kTooShort;
  const size_t r = packet[1];
  // 4r + 12 is the header, the CRCs and an empty body: one route needs 16 bytes.
  if (packet.size() < 4 * r + 12) return PacketError::kIncompleteHeader;

  ReadPacket read;
  PacketHeader &h = read.header;
  h.cmd = packet[0];
  h.route_count = packet[1];
  if (r > 0) {
    // The source is the last route entry: for r = 2 it is bytes 6 to 9.
    const size_t at = 4 * r - 2;
    h.source_aid = (uint32_t{packet[at]} << 24) | (uint32_t{packet[at + 1]} << 16) |
                   (uint32_t{packet[at + 2]} << 8) | packet[at + 3];
  }
  h.tid = packet[4 * r + 2];
  const auto ts = packet.subspan(4 * r + 3, 6);
  for (const uint8_t b : ts) h.timestamp_raw = (h.timestamp_raw << 8) | b;
  h.base_cmd = cmd_base(h.cmd);
  h.secure = cmd_is_secure(h.cmd);
  const size_t n = packet.size();
  const uint16_t stated = static_cast<uint16_t>((packet[n - 2] << 8) | packet[n - 1]);
  // A mismatch is only recorded; the packet is still returned.
  h.crc16_ok = packet_crc16(packet.first(n - 2)) == stated;

  read.body =
      std::string_view(reinterpret_cast<const char *>(packet.data()) + 4 * r + 9, n - 4 * r - 12);
  base64_url_append(ts, read.ts_text);
  return read;
}

}  // namespace nucore
