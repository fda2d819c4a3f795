// Packets framed by hand, independently of the library's own framing, so
// that tests can build any header, route and body, damaged ones included.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/crc.hpp"
#include "frame/packet.hpp"
#include "line/timestamp_text.hpp"

namespace nucore::testing_support {

// cmd, route count, the route's addresses (the last is the source), tid,
// 48-bit timestamp, body, CRC-8 of the body, CRC-16 of all before it.
inline std::string framed_packet(uint8_t cmd, std::span<const uint32_t> route, uint8_t tid,
                                 uint64_t ts, std::string_view body) {
  std::string p;
  p.push_back(static_cast<char>(cmd));
  p.push_back(static_cast<char>(route.size()));
  for (const uint32_t aid : route)
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>(aid >> shift));
  p.push_back(static_cast<char>(tid));
  for (int shift = 40; shift >= 0; shift -= 8) p.push_back(static_cast<char>(ts >> shift));
  p += body;
  p.push_back(static_cast<char>(
      packet_crc8({reinterpret_cast<const uint8_t *>(body.data()), body.size()})));
  const uint16_t crc = packet_crc16({reinterpret_cast<const uint8_t *>(p.data()), p.size()});
  p.push_back(static_cast<char>(crc >> 8));
  p.push_back(static_cast<char>(crc));
  return p;
}

// The library's framing of a packet whose timestamp is given as its line
// text; nothing when the text is no packet timestamp or tid > 255.
inline std::optional<std::string> build_packet(uint8_t cmd, uint32_t aid, uint32_t tid,
                                               std::string_view ts_text, std::string_view body) {
  const auto ts = read_timestamp_text(ts_text);
  std::string out;
  if (!ts || !append_packet(out, cmd, aid, tid, *ts, body)) return std::nullopt;
  return out;
}

}  // namespace nucore::testing_support
