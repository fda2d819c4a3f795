// The process-wide table of fusion contexts named by ctx_id: created empty on
// first use, lives until the process ends. An entry idle for more than an
// hour is dropped, and the table holds at most 2048 entries (the least
// recently used goes first). Its lock is held only inside context_for, and
// a thread that asks again for the context it got last usually finds it
// without taking the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "store/device_templates.hpp"

namespace nucore {

inline constexpr uint64_t kContextIdleSeconds = 3600;  // idle longer than this: expired
inline constexpr size_t kContextTableLimit = 2048;

// The context of ctx_id (0 and 1 name the same one), created empty when
// absent. Expiry and eviction happen here, before the lookup. Nothing only
// when the table's lock is marked unusable. The caller's reference keeps the
// context alive even after the table drops it.
[[nodiscard]] std::shared_ptr<FusionContext> context_for(uint64_t ctx_id);

// ---- Test hooks (not part of the library's interface) ----

// Replaces the wall clock (whole seconds since 1970); null restores it.
void set_clock_for_testing(uint64_t (*now)());
// Drops every entry.
void clear_contexts_for_testing();
// The number of entries.
[[nodiscard]] size_t context_count_for_testing();

}  // namespace nucore
