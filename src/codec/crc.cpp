#include "codec/crc.hpp"

namespace nucore {
namespace {

// One byte of the packet CRC-8 (polynomial 0x07) in closed form. The register
// after the byte is a * x^8 mod P for a = reg ^ byte; since x^8 = x^2 + x + 1
// mod P, that is a * (x^2 + x + 1), whose two bits above the byte reduce once
// more the same way. The same value as eight shift-and-XOR steps.
constexpr uint8_t crc8_07_byte(uint8_t reg, uint8_t byte) {
  const unsigned a = static_cast<unsigned>(reg ^ byte);
  const unsigned t = a ^ (a << 1) ^ (a << 2);
  const unsigned high = t >> 8;
  return static_cast<uint8_t>(t ^ high ^ (high << 1) ^ (high << 2));
}

// One byte of the packet CRC-16 (polynomial 0x1021) in the byte-at-a-time
// shift-and-XOR form: the polynomial's terms x^12, x^5 and 1 applied to the
// top byte folded with its own high nibble.
constexpr uint16_t crc16_1021_byte(uint16_t reg, uint8_t byte) {
  unsigned x = static_cast<unsigned>((reg >> 8) ^ byte);
  x ^= x >> 4;
  return static_cast<uint16_t>((reg << 8) ^ (x << 12) ^ (x << 5) ^ x);
}

}  // namespace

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
  uint8_t reg = 0x00;
  for (const uint8_t byte : body) reg = crc8_07_byte(reg, byte);
  return reg;
}

uint16_t packet_crc16(std::span<const uint8_t> bytes) noexcept {
  uint16_t reg = 0xFFFF;
  for (const uint8_t byte : bytes) reg = crc16_1021_byte(reg, byte);
  return reg;
}

}  // namespace nucore
