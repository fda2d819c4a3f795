// Appending many short pieces to a std::string: the pieces gather in a
// buffer on the stack and reach the string in a few large appends, so each
// piece costs a bounds check and a short copy instead of a string append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nucore {

// Copies n bytes; those of up to 16 as two overlapping loads and stores,
// without a call into the C library.
[[gnu::always_inline]] inline void copy_bytes(char *dst, const char *src, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    // 1 to 3 bytes: the first, the middle and the last (some the same).
    if (n != 0) {
      const char a = src[0], b = src[n / 2], c = src[n - 1];
      dst[0] = a;
      dst[n / 2] = b;
      dst[n - 1] = c;
    }
  } else {
    std::memcpy(dst, src, n);
  }
}

// Makes s a copy of text, a short one without a call into the C library.
inline void assign_bytes(std::string &s, std::string_view text) {
  s.resize(text.size());
  copy_bytes(s.data(), text.data(), text.size());
}

// Copies n bytes of a text that is often longer than 16 bytes (the pieces
// of an answer, a template's signature): up to 256 as 16-byte loads and
// stores, the last one overlapping the one before, without a call into the
// C library.
[[gnu::always_inline]] inline void copy_text(char *dst, const char *src, size_t n) {
  if (n <= 16 || n > 256) {
    copy_bytes(dst, src, n);
    return;
  }
  struct Block {
    char bytes[16];
  };
  Block last;
  std::memcpy(&last, src + n - 16, 16);
  for (size_t i = 0; i + 16 < n; i += 16) {
    Block b;
    std::memcpy(&b, src + i, 16);
    std::memcpy(dst + i, &b, 16);
  }
  std::memcpy(dst + n - 16, &last, 16);
}

class TextAppender {
 public:
  static constexpr size_t kBufferBytes = 480;

  explicit TextAppender(std::string &out) : out_(out) {}
  ~TextAppender() { flush(); }
  TextAppender(const TextAppender &) = delete;
  TextAppender &operator=(const TextAppender &) = delete;

  [[gnu::always_inline]] void put(char c) {
    if (n_ == kBufferBytes) flush();
    buf_[n_++] = c;
  }

  [[gnu::always_inline]] void put(std::string_view s) {
    if (s.size() > kBufferBytes - n_) {
      flush();
      if (s.size() > kBufferBytes) {
        out_.append(s);
        return;
      }
    }
    copy_bytes(buf_ + n_, s.data(), s.size());
    n_ += s.size();
  }

  // '"', the text and '"' (the caller knows the text needs no escape).
  [[gnu::always_inline]] void put_quoted(std::string_view s) {
    if (s.size() + 2 > kBufferBytes - n_) {
      put('"');
      put(s);
      put('"');
      return;
    }
    buf_[n_] = '"';
    copy_bytes(buf_ + n_ + 1, s.data(), s.size());
    buf_[n_ + 1 + s.size()] = '"';
    n_ += s.size() + 2;
  }

  // Room for n more bytes (n at most kBufferBytes), written by the caller
  // and then claimed with advance(n).
  [[nodiscard]] char *reserve(size_t n) {
    if (n > kBufferBytes - n_) flush();
    return buf_ + n_;
  }
  void advance(size_t n) { n_ += n; }

  // The string's size once everything gathered has reached it.
  [[nodiscard]] size_t size() const { return out_.size() + n_; }

  // Moves what is gathered into the string (also done on destruction).
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

  // The string with everything gathered so far.
  [[nodiscard]] std::string &flushed() {
    flush();
    return out_;
  }

 private:
  std::string &out_;
  size_t n_ = 0;
  char buf_[kBufferBytes];
};

}  // namespace nucore
