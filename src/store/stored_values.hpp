// The last values of a template, packed into one buffer: the end offset of
// each value (u32, native order), then the value bytes one after another. A
// device's eight short values take one allocation of some 60 bytes, where a
// vector of strings would take 32 bytes per value before any text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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
    size_t bytes = 0;
    size_t n = 0;
    for (const auto &v : values) {
      bytes += std::string_view(v).size();
      ++n;
    }
    n_ = static_cast<uint32_t>(n);
    buf_.resize(4 * n + bytes);
    uint32_t end = 0;
    size_t k = 0;
    for (const auto &v : values) {
      const std::string_view text(v);
      std::memcpy(buf_.data() + 4 * n + end, text.data(), text.size());
      end += static_cast<uint32_t>(text.size());
      std::memcpy(buf_.data() + 4 * k++, &end, 4);
    }
  }

  [[nodiscard]] size_t size() const { return n_; }
  [[nodiscard]] bool empty() const { return n_ == 0; }

  [[nodiscard]] std::string_view operator[](size_t j) const {
    const uint32_t begin = j == 0 ? 0 : end_of(j - 1);
    return {buf_.data() + 4 * n_ + begin, end_of(j) - begin};
  }

  // The bytes of all values, one after another: value j is at its offset
  // offset_of(j) in them.
  [[nodiscard]] std::string_view bytes() const {
    return std::string_view(buf_).substr(4 * size_t{n_});
  }
  [[nodiscard]] size_t offset_of(size_t j) const { return j == 0 ? 0 : end_of(j - 1); }

  // Points views[0..size()) at the values in base, which holds bytes() or
  // a copy of them.
  void view_in(const char *base, std::string_view *views) const {
    const char *const ends = buf_.data();
    uint32_t begin = 0;
    for (size_t j = 0; j < n_; ++j) {
      uint32_t end;
      std::memcpy(&end, ends + 4 * j, 4);
      views[j] = std::string_view(base + begin, end - begin);
      begin = end;
    }
  }

  // Replaces value j: in place when the length stays, else by moving the
  // values after it.
  void set(size_t j, std::string_view value) {
    const uint32_t begin = j == 0 ? 0 : end_of(j - 1);
    const uint32_t old_size = end_of(j) - begin;
    const size_t at = 4 * size_t{n_} + begin;
    if (old_size == value.size()) {
      copy_bytes(buf_.data() + at, value.data(), value.size());
      return;
    }
    buf_.replace(at, old_size, value.data(), value.size());
    const uint32_t grown = static_cast<uint32_t>(value.size()) - old_size;  // modulo 2^32
    for (size_t i = j; i < n_; ++i) {
      const uint32_t end = end_of(i) + grown;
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
  [[nodiscard]] uint32_t end_of(size_t j) const {
    uint32_t end;
    std::memcpy(&end, buf_.data() + 4 * j, 4);
    return end;
  }

  std::string buf_;
  uint32_t n_ = 0;
};

}  // namespace nucore
