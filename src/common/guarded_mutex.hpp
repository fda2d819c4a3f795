// A mutual-exclusion lock that carries an "unusable" mark: a holder that
// leaves its locked scope by an exception sets it, and every later holder
// sees it and answers its failure result instead of touching guarded state.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

namespace nucore {

class GuardedMutex {
 public:
  class Hold {
   public:
    explicit Hold(GuardedMutex &m) : m_(m), exceptions_(std::uncaught_exceptions()) { m_.lock(); }
    ~Hold() {
      if (std::uncaught_exceptions() > exceptions_) m_.unusable_.store(true);
      m_.unlock();
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

    // False when an earlier holder failed while holding the lock.
    [[nodiscard]] bool usable() const { return !m_.unusable_.load(); }

   private:
    GuardedMutex &m_;
    int exceptions_;
  };

  [[nodiscard]] bool unusable() const { return unusable_.load(); }

  // Runs f(usable) with the lock held, usable as Hold::usable gives it, and
  // returns what f returns. The same as a Hold around the call, but an
  // exception is seen by a handler instead of by asking for the count of
  // uncaught ones on every exit: the call costs nothing for it unless one
  // is thrown. For the calls made once per packet.
  template <typename F>
  decltype(auto) locked(F &&f) {
    lock();
    struct Unlock {
      GuardedMutex &m;
      ~Unlock() { m.unlock(); }
    } unlock_on_exit{*this};
    try {
      return f(!unusable_.load());
    } catch (...) {
      unusable_.store(true);
      throw;
    }
  }

 private:
  // A futex lock: 0 free, 1 held, 2 held with sleepers. The locks are held
  // for a lookup or one fusion step, so a holder on another core is usually
  // done within a few hundred cycles, sooner than a sleep in the kernel and
  // a wake-up would take: a contended lock is first watched (read, not
  // grabbed, so the holder keeps its cache line) for a while, then slept on.
  static constexpr int kSpins = 200;
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      uint32_t expected = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    while (state_.exchange(2, std::memory_order_acquire) != 0)
      state_.wait(2, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

  std::atomic<uint32_t> state_{0};
  std::atomic<bool> unusable_{false};
};

}  // namespace nucore
