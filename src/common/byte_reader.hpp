// Reading binary records: big-endian integers and doubles, length-prefixed
// texts. Every read checks the remaining bytes first and reports a shortfall
// as nothing, so a record either parses whole or not at all.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "common/same_bytes.hpp"
#include "common/utf8.hpp"

namespace nucore {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] size_t remaining() const { return bytes_.size() - pos_; }
  [[nodiscard]] size_t position() const { return pos_; }
  [[nodiscard]] bool at_end() const { return pos_ == bytes_.size(); }

  [[nodiscard]] std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return bytes_[pos_++];
  }
  [[nodiscard]] std::optional<uint32_t> u32() { return big_endian_value<uint32_t>(); }
  [[nodiscard]] std::optional<uint64_t> u64() { return big_endian_value<uint64_t>(); }
  [[nodiscard]] std::optional<double> f64() {
    auto bits = u64();
    if (!bits) return std::nullopt;
    return std::bit_cast<double>(*bits);
  }
  // True when the bytes from offset past the current position on are
  // expected (the record holds them all); nothing is consumed.
  [[nodiscard]] bool bytes_at(size_t offset, std::string_view expected) const {
    if (remaining() < offset || remaining() - offset < expected.size()) return false;
    return same_bytes(
        std::string_view(reinterpret_cast<const char *>(bytes_.data()) + pos_ + offset,
                         expected.size()),
        expected);
  }

  // n raw bytes as a view into the record.
  [[nodiscard]] std::optional<std::string_view> bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    std::string_view v(reinterpret_cast<const char *>(bytes_.data()) + pos_, n);
    pos_ += n;
    return v;
  }
  // A 32-bit length followed by that many bytes (no UTF-8 check).
  [[nodiscard]] std::optional<std::string_view> len_bytes() {
    auto n = u32();
    if (!n) return std::nullopt;
    return bytes(*n);
  }
  // LenString: a 32-bit length followed by that many bytes of valid UTF-8.
  [[nodiscard]] std::optional<std::string_view> len_string() {
    auto s = len_bytes();
    if (!s || !is_valid_utf8(*s)) return std::nullopt;
    return s;
  }

 private:
  template <typename Int>
  [[nodiscard]] std::optional<Int> big_endian_value() {
    if (remaining() < sizeof(Int)) return std::nullopt;
    Int v;
    std::memcpy(&v, bytes_.data() + pos_, sizeof(Int));
    pos_ += sizeof(Int);
    return big_endian(v);
  }

  // A big-endian value loaded as it lies in memory, in host order.
  template <typename Int>
  static Int big_endian(Int v) {
    if constexpr (std::endian::native == std::endian::big) {
      return v;
    } else if constexpr (sizeof(Int) == 4) {
      return __builtin_bswap32(v);
    } else {
      return __builtin_bswap64(v);
    }
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Appending big-endian integers to a byte string.
inline void put_u32(std::string &out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

}  // namespace nucore
