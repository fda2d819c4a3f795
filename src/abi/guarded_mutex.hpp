// A mutual-exclusion lock that carries an "unusable" mark: a holder that
// leaves its locked scope by an exception sets it, and every later holder
// sees it and answers its failure result instead of touching guarded state.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace nucore {

class GuardedMutex {
 public:
  class Hold {
   public:
    explicit Hold(GuardedMutex &m) : m_(m), exceptions_(std::uncaught_exceptions()) { m_.lock(); }
    ~Hold() {
      if (std::uncaught_exceptions() > exceptions_) m_.unusable_.store(true);
      m_.mutex_.unlock();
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

 private:
  // The locks are held for a lookup or one fusion step: a holder on another
  // core is usually done within a few hundred cycles, sooner than a sleep in
  // the kernel and a wake-up would take. So a contended lock is retried a
  // while before the thread blocks.
  static constexpr int kSpins = 100;
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mutex_.lock();
  }

  std::mutex mutex_;
  std::atomic<bool> unusable_{false};
};

}  // namespace nucore
