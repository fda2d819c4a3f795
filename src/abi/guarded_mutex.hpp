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
    explicit Hold(GuardedMutex &m) : m_(m), exceptions_(std::uncaught_exceptions()) {
      m_.mutex_.lock();
    }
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
  std::mutex mutex_;
  std::atomic<bool> unusable_{false};
};

}  // namespace nucore
