// Per-thread reusable buffers for the calls that run once per fact: a call
// borrows its thread's buffer, so the buffer is allocated once per thread
// instead of once per call. Each use names its own tag type, so two uses (or
// a call nested in another) never share a buffer. A buffer that a large
// input grew past kKeepBytes is given back when the borrow ends.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nucore {

inline constexpr size_t kScratchKeepBytes = 64 * 1024;

template <typename Tag>
class ScratchString {
 public:
  ScratchString() : text_(buffer()) { text_.clear(); }
  ~ScratchString() {
    if (text_.capacity() > kScratchKeepBytes) std::string().swap(text_);
  }
  ScratchString(const ScratchString &) = delete;
  ScratchString &operator=(const ScratchString &) = delete;

  [[nodiscard]] std::string &get() { return text_; }

 private:
  static std::string &buffer() {
    thread_local std::string b;
    return b;
  }
  std::string &text_;
};

// The same for any record with clear() (its buffers kept by clear()).
template <typename T, typename Tag>
[[nodiscard]] T &thread_scratch() {
  thread_local T object;
  return object;
}

}  // namespace nucore
