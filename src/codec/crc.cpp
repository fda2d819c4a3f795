#include "codec/crc.hpp"

namespace nucore {

uint8_t crc8_bitwise(std::span<const uint8_t> data, uint8_t poly, uint8_t init) noexcept {
  uint8_t reg = init;
  for (uint8_t byte : data) {
    reg ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 0x80) ? static_cast<uint8_t>((reg << 1) ^ poly) : static_cast<uint8_t>(reg << 1);
  }
  return reg;
}

uint16_t crc16_bitwise(std::span<const uint8_t> data, uint16_t poly, uint16_t init) noexcept {
  uint16_t reg = init;
  for (uint8_t byte : data) {
    reg ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ poly)
                           : static_cast<uint16_t>(reg << 1);
  }
  return reg;
}

uint8_t packet_crc8(std::span<const uint8_t> body) noexcept {
  return crc8_bitwise(body, 0x07, 0x00);
}

uint16_t packet_crc16(std::span<const uint8_t> bytes) noexcept {
  return crc16_bitwise(bytes, 0x1021, 0xFFFF);
}

}  // namespace nucore
