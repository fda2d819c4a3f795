// Values packed into one buffer: the end offset of each value (u32, native
// order), then the value bytes one after another. A template's stored values
// are kept this way, and a received line's values are a copy of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nucore {

// A view of packed values: value j is bytes[end(j - 1), end(j)), with
// end(-1) = 0. Offsets are read with memcpy: the buffer has no alignment.
class PackedValues {
 public:
  PackedValues() = default;
  // The n values of a buffer laid out as above.
  PackedValues(const char *buffer, size_t n) : ends_(buffer), bytes_(buffer + 4 * n), n_(n) {}

  [[nodiscard]] size_t size() const { return n_; }
  [[nodiscard]] uint32_t end_of(size_t j) const {
    uint32_t end;
    std::memcpy(&end, ends_ + 4 * j, 4);
    return end;
  }
  [[nodiscard]] uint32_t begin_of(size_t j) const { return j == 0 ? 0 : end_of(j - 1); }
  [[nodiscard]] std::string_view operator[](size_t j) const {
    const uint32_t begin = begin_of(j);
    return {bytes_ + begin, end_of(j) - begin};
  }
  // The bytes of all values.
  [[nodiscard]] std::string_view bytes() const { return {bytes_, n_ == 0 ? 0 : end_of(n_ - 1)}; }
  // The whole buffer: offsets and bytes.
  [[nodiscard]] std::string_view buffer() const { return {ends_, 4 * n_ + bytes().size()}; }

 private:
  const char *ends_ = nullptr;
  const char *bytes_ = nullptr;
  size_t n_ = 0;
};

// Packs any range of string-like values into out (its content replaced);
// returns their number.
template <typename Range>
size_t pack_values(const Range &values, std::string &out) {
  size_t bytes = 0;
  size_t n = 0;
  for (const auto &v : values) {
    bytes += std::string_view(v).size();
    ++n;
  }
  out.resize(4 * n + bytes);
  uint32_t end = 0;
  size_t k = 0;
  for (const auto &v : values) {
    const std::string_view text(v);
    std::memcpy(out.data() + 4 * n + end, text.data(), text.size());
    end += static_cast<uint32_t>(text.size());
    std::memcpy(out.data() + 4 * k++, &end, 4);
  }
  return n;
}

}  // namespace nucore
