// Per-thread reusable buffers for the calls that run once per fact: a call
// borrows its thread's buffer, so the buffer is allocated once per thread
// instead of once per call. Each use names its own tag type, so two uses (or
// a call nested in another) never share a buffer. A buffer that a large
// input grew past kKeepBytes is given back when the borrow ends.
//
// A call may come while its thread ends (from a pthread key destructor or a
// host's thread_local destructor) or while the process exits (from an atexit
// handler or a static destructor). So no per-thread object of the library
// is a thread_local with a destructor: the thread_locals are a plain pointer
// and a flag, the object lives on the heap and a pthread key's destructor
// gives it back when the thread ends. A call made after that works on a
// buffer of its own.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <new>
#include <optional>
#include <string>

namespace nucore {

inline constexpr size_t kScratchKeepBytes = 64 * 1024;

// This thread's T for Tag, created on first use; null when it cannot be had
// (its thread has given it back, or no key could be made). The main
// thread's object is never given back: calls from atexit handlers and
// static destructors still find it.
template <typename T, typename Tag>
class ThreadObject {
 public:
  [[nodiscard]] static T *get() noexcept {
    if (object_ != nullptr) return object_;
    if (gone_) return nullptr;
    const Key &k = key();
    if (!k.made) return nullptr;
    T *const made = new (std::nothrow) T();
    if (made == nullptr) return nullptr;
    if (pthread_setspecific(k.key, made) != 0) {
      delete made;
      return nullptr;
    }
    object_ = made;
    return made;
  }

 private:
  struct Key {
    pthread_key_t key{};
    bool made = false;
  };
  static const Key &key() noexcept {
    static const Key k = [] {
      Key made;
      made.made = pthread_key_create(&made.key, &give_back) == 0;
      return made;
    }();
    return k;
  }
  static void give_back(void *object) noexcept {
    gone_ = true;
    object_ = nullptr;
    delete static_cast<T *>(object);
  }

  static constinit thread_local inline T *object_ = nullptr;
  static constinit thread_local inline bool gone_ = false;
};

template <typename Tag>
class ScratchString {
 public:
  ScratchString() : text_(pick(local_)) { text_.clear(); }
  ~ScratchString() {
    if (text_.capacity() > kScratchKeepBytes) std::string().swap(text_);
  }
  ScratchString(const ScratchString &) = delete;
  ScratchString &operator=(const ScratchString &) = delete;

  [[nodiscard]] std::string &get() { return text_; }

 private:
  static std::string &pick(std::string &local) {
    std::string *const shared = ThreadObject<std::string, Tag>::get();
    return shared != nullptr ? *shared : local;
  }
  std::string local_;  // used when the thread's buffer cannot be had
  std::string &text_;
};

// The same for any record: the thread's one, or a fresh one of this borrow.
template <typename T, typename Tag>
class ThreadScratch {
 public:
  ThreadScratch() : shared_(ThreadObject<T, Tag>::get()) {
    if (shared_ == nullptr) local_.emplace();
  }
  ThreadScratch(const ThreadScratch &) = delete;
  ThreadScratch &operator=(const ThreadScratch &) = delete;

  [[nodiscard]] T &get() { return shared_ != nullptr ? *shared_ : *local_; }

 private:
  T *shared_;
  std::optional<T> local_;
};

}  // namespace nucore
