// The last values of a template, packed into one buffer (PackedValues). A
// device's eight short values take one allocation of some 60 bytes, where a
// vector of strings would take 32 bytes per value before any text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/packed_values.hpp"
#include "common/text_appender.hpp"

namespace nucore {

class StoredValues {
 public:
  StoredValues() = default;

  // From any range of string-like values.
  template <typename Range>
  requires(!std::is_same_v<std::remove_cvref_t<Range>, StoredValues>)
      StoredValues(const Range &values) {  // NOLINT: converts like the list it packs
    assign(values);
  }

  template <typename Range>
  void assign(const Range &values) {
    n_ = static_cast<uint32_t>(pack_values(values, buf_));
  }

  [[nodiscard]] size_t size() const { return n_; }
  [[nodiscard]] bool empty() const { return n_ == 0; }

  [[nodiscard]] std::string_view operator[](size_t j) const { return packed()[j]; }

  // The values as packed, viewed in place.
  [[nodiscard]] PackedValues packed() const { return {buf_.data(), n_}; }

  // Replaces value j: in place when the length stays, else by moving the
  // values after it.
  void set(size_t j, std::string_view value) {
    const uint32_t begin = packed().begin_of(j);
    const uint32_t old_size = packed().end_of(j) - begin;
    const size_t at = 4 * size_t{n_} + begin;
    if (old_size == value.size()) {
      copy_bytes(buf_.data() + at, value.data(), value.size());
      return;
    }
    buf_.replace(at, old_size, value.data(), value.size());
    const uint32_t grown = static_cast<uint32_t>(value.size()) - old_size;  // modulo 2^32
    for (size_t i = j; i < n_; ++i) {
      const uint32_t end = packed().end_of(i) + grown;
      std::memcpy(buf_.data() + 4 * i, &end, 4);
    }
  }

  [[nodiscard]] std::vector<std::string> to_list() const {
    std::vector<std::string> out;
    out.reserve(n_);
    for (size_t j = 0; j < n_; ++j) out.emplace_back((*this)[j]);
    return out;
  }

  friend bool operator==(const StoredValues &a, const StoredValues &b) {
    return a.n_ == b.n_ && a.buf_ == b.buf_;
  }
  friend bool operator==(const StoredValues &a, const std::vector<std::string> &b) {
    if (a.size() != b.size()) return false;
    for (size_t j = 0; j < b.size(); ++j)
      if (a[j] != b[j]) return false;
    return true;
  }

 private:
  std::string buf_;
  uint32_t n_ = 0;
};

}  // namespace nucore
