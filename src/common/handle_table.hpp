// A process-wide map from 64-bit handles to shared, reference-counted objects.
// Handles come from an atomic counter that starts at FirstHandle and only
// grows, so a handle is never reused and 0 is never issued. The lock is held
// for one map operation only; callers leave with their own reference and work
// without it, so removing a handle never disturbs a call in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/guarded_mutex.hpp"
#include "common/hash_map.hpp"

namespace nucore {

template <typename Object, uint64_t FirstHandle>
class HandleTable {
  static_assert(FirstHandle != 0, "handle 0 always means no object");

 public:
  // Draws the next handle number. A caller that fails afterwards loses it.
  [[nodiscard]] uint64_t next_handle() noexcept {
    return next_.fetch_add(1, std::memory_order_relaxed);
  }

  // Files object under a number drawn with next_handle(). False when the lock
  // is marked unusable or the handle is 0 or already present.
  [[nodiscard]] bool insert(uint64_t handle, std::shared_ptr<Object> object) {
    if (handle == 0) return false;
    GuardedMutex::Hold hold(lock_);
    if (!hold.usable()) return false;
    return map_.try_emplace(handle, std::move(object)).second;
  }

  // next_handle() then insert(): the new handle, or 0 (the number is lost).
  [[nodiscard]] uint64_t add(std::shared_ptr<Object> object) {
    const uint64_t handle = next_handle();
    return insert(handle, std::move(object)) ? handle : 0;
  }

  // The caller's own reference, or null for 0, unknown handles and an
  // unusable lock.
  [[nodiscard]] std::shared_ptr<Object> acquire(uint64_t handle) {
    if (handle == 0) return nullptr;
    GuardedMutex::Hold hold(lock_);
    if (!hold.usable()) return nullptr;
    const auto it = map_.find(handle);
    return it == map_.end() ? nullptr : it->second;
  }

  // True when the handle was present and has been removed. The table's
  // reference is dropped after the lock is released, so the object's
  // destruction (when no call is using it) never runs under the lock.
  [[nodiscard]] bool remove(uint64_t handle) {
    if (handle == 0) return false;
    std::shared_ptr<Object> removed;
    {
      GuardedMutex::Hold hold(lock_);
      if (!hold.usable()) return false;
      const auto it = map_.find(handle);
      if (it == map_.end()) return false;
      removed = std::move(it->second);
      map_.erase(it);
      removals_.fetch_add(1, std::memory_order_release);
    }
    return true;
  }

  // How many handles have been removed so far. A caller that keeps an
  // object it acquired may go on using it for later calls while this count
  // has not changed (handles are never reused, so its handle still names
  // it); once it changes, the caller acquires again.
  [[nodiscard]] uint64_t removals() const noexcept {
    return removals_.load(std::memory_order_acquire);
  }

  // The lock itself, so tests can play a holder that failed.
  [[nodiscard]] GuardedMutex &guard() noexcept { return lock_; }

 private:
  GuardedMutex lock_;
  IntMap<uint64_t, std::shared_ptr<Object>> map_;
  std::atomic<uint64_t> next_{FirstHandle};
  std::atomic<uint64_t> removals_{0};
};

}  // namespace nucore
