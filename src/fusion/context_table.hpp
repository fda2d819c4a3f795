// The process-wide table of fusion contexts named by ctx_id: created empty on
// first use, lives until the process ends. An entry idle for more than an
// hour is dropped, and the table holds at most 2048 entries (the least
// recently used goes first). Its lock is held only inside a lookup, and a
// thread that asks again for the context it got last usually finds it
// without taking the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "store/device_templates.hpp"

namespace nucore {

inline constexpr uint64_t kContextIdleSeconds = 3600;  // idle longer than this: expired
inline constexpr size_t kContextTableLimit = 2048;

struct ContextEntry;

// A thread's memory of the context of its last call, held, and the table's
// removal count at that time. While nothing has been removed since, the
// entry is still in the table under this key, and a call for the same key
// takes it without the table's lock. So a context the table drops stays in
// memory until the next call of each thread that held it last (or until
// that thread ends).
struct ContextCache {
  uint64_t key = 0;  // the key of `held`
  uint64_t removals = 0;
  uint64_t last_sub = 0;  // the last order number of a use without the lock
  std::shared_ptr<ContextEntry> held;
};

// The context of ctx_id (0 and 1 name the same one), created empty when
// absent. Expiry and eviction happen here, before the lookup. Nothing only
// when the table's lock is marked unusable. The caller's reference keeps the
// context alive even after the table drops it.
// cache, the calling thread's own (null: none), is read and updated.
[[nodiscard]] std::shared_ptr<FusionContext> context_for(uint64_t ctx_id, ContextCache *cache);

// The context of one call, as context_for gives it, without a reference of
// its own where it can borrow the one of the thread's cache: valid until the
// cache's next lookup, so a call looks up one context and finishes with it
// before it looks up another.
class ContextUse {
 public:
  ContextUse() = default;
  explicit ContextUse(FusionContext *borrowed) : ctx_(borrowed) {}
  explicit ContextUse(std::shared_ptr<FusionContext> owned)
      : ctx_(owned.get()), owned_(std::move(owned)) {}

  explicit operator bool() const { return ctx_ != nullptr; }
  FusionContext &operator*() const { return *ctx_; }
  FusionContext *operator->() const { return ctx_; }

 private:
  FusionContext *ctx_ = nullptr;
  std::shared_ptr<FusionContext> owned_;  // when there is no cache to borrow from
};

[[nodiscard]] ContextUse use_context(uint64_t ctx_id, ContextCache *cache);

// ---- Test hooks (not part of the library's interface) ----

// Replaces the wall clock (whole seconds since 1970); null restores it.
void set_clock_for_testing(uint64_t (*now)());
// Drops every entry.
void clear_contexts_for_testing();
// The number of entries.
[[nodiscard]] size_t context_count_for_testing();

}  // namespace nucore
