// The mechanism of the per-thread reusable objects for the calls that run
// once per fact: a call borrows its thread's object, so its buffers are
// allocated once per thread instead of once per call. Each object's type is
// its own tag, so two uses never share one; the objects themselves are
// listed in one place, request/thread_caches.hpp. A caller gives back
// buffers that a large input grew past kScratchKeepBytes.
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

// A borrow of this thread's T: the thread's one, or a fresh one of this
// borrow when the thread's cannot be had.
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
