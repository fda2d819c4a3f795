/*
 * Builds and parses packet frames. append_packet grows out by the whole frame at once, fills the
 * header with route count 1, copies the body, then computes both checksums in place, so the CRC-16
 * also covers the CRC-8 byte. read_packet takes the route count r from byte 1 and finds tid,
 * timestamp and body at offsets from 4r. It reports the CRC-16 result rather than refusing the
 * packet.
 */
#include "frame/packet.hpp"

#include <cstring>

#include "codec/crc.hpp"
#include "common/byte_reader.hpp"

namespace nucore {

Result<void, FrameError> append_packet(std::string &out, uint8_t cmd, uint32_t aid, uint32_t tid,
                                       uint64_t timestamp_raw, std::string_view body) {
  // Checked before resizing, so a failure leaves out unchanged.
  if (tid > 255) return failure(FrameError::kTemplateIdTooLarge);

  // Header and body are written in place, then both checksums over them.
  const size_t start = out.size();
  // 13 header bytes, the body, one CRC-8 byte and two CRC-16 bytes: a 4-byte body gives a 20-byte
  // frame.
  const size_t size = kPacketHeaderBytes + body.size() + 3;
  out.resize(start + size);
  auto *p = reinterpret_cast<uint8_t *>(out.data()) + start;
  p[0] = cmd;
  p[1] = 1;  // route count
  p[2] = static_cast<uint8_t>(aid >> 24);
  p[3] = static_cast<uint8_t>(aid >> 16);
  p[4] = static_cast<uint8_t>(aid >> 8);
  p[5] = static_cast<uint8_t>(aid);
  p[6] = static_cast<uint8_t>(tid);
  for (size_t i = 0; i < kPacketTsBytes; ++i)
    p[7 + i] = static_cast<uint8_t>(timestamp_raw >> (8 * (kPacketTsBytes - 1 - i)));
  if (!body.empty()) std::memcpy(p + kPacketHeaderBytes, body.data(), body.size());
  const size_t crc8_at = kPacketHeaderBytes + body.size();
  p[crc8_at] = packet_crc8(as_bytes(body));
  const uint16_t crc16 = packet_crc16({p, crc8_at + 1});
  p[crc8_at + 1] = static_cast<uint8_t>(crc16 >> 8);
  p[crc8_at + 2] = static_cast<uint8_t>(crc16);
  return {};
}

Result<ReadPacket, PacketError> read_packet(std::span<const uint8_t> packet) {
  if (packet.size() < 5) return failure(PacketError::kTooShort);
  const size_t r = packet[1];
  // The header takes cmd, r, 4r address bytes, tid and six timestamp bytes (4r + 9), and three
  // checksum bytes follow: with r = 1 the minimum is 16.
  if (packet.size() < 4 * r + 12) return failure(PacketError::kIncompleteHeader);

  ReadPacket read;
  PacketHeader &h = read.header;
  h.cmd = packet[0];
  h.route_count = packet[1];
  if (r > 0) {
    // The last address is the source, so for r = 1 it starts at byte 2; with r = 0, source_aid
    // stays 0.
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
  h.crc16_ok = packet_crc16(packet.first(n - 2)) == stated;

  // The body runs from 4r + 9 up to the CRC-8 byte: a 20-byte packet with r = 1 has body bytes 13
  // through 16.
  read.body =
      std::string_view(reinterpret_cast<const char *>(packet.data()) + 4 * r + 9, n - 4 * r - 12);
  return read;
}

}  // namespace nucore
