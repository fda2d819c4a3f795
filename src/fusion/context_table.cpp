#include "fusion/context_table.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>
#include <map>

namespace nucore {
namespace {

// The time of a call: whole seconds for idle times, and nanoseconds from
// the same reading to order the uses of one second. Neither needs a finer
// clock than the one the kernel keeps at each tick, which is read without
// asking the clock source: it can lag the exact time by a tick (a few
// milliseconds), never by a second's worth of meaning.
struct CallTime {
  uint64_t seconds;
  uint64_t nanos;
};

std::atomic<uint64_t (*)()> g_clock{nullptr};

CallTime call_time() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  const uint64_t seconds = ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec);
  const uint64_t nanos = seconds * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  const auto clock = g_clock.load(std::memory_order_relaxed);
  return {clock != nullptr ? clock() : seconds, nanos};
}

bool idle_too_long(uint64_t used, uint64_t now) {
  return used < now && now - used > kContextIdleSeconds;
}

// Uses made without the table's lock, between two counted under it, are
// ordered by the clock's nanoseconds, counted on so that the numbers one
// thread takes strictly increase (even when the clock steps back).
uint64_t next_sub(ContextCache &cache, uint64_t nanos) {
  cache.last_sub = std::max(nanos, cache.last_sub + 1);
  return cache.last_sub;
}

// When a context was last used: its time, then the order of the uses of
// one second (a touched entry goes after the entries it ties with). A use
// under the table's lock takes the next count `seq` (`sub` 0); a use
// without it takes the last count given and a `sub` of its own. So a use
// follows every use counted before it and precedes every use counted after
// it; uses without the lock between the same two counts compare by the
// time they were made, to within a clock tick, and each thread's in the
// order it made them.
struct Stamp {
  uint64_t time;
  uint64_t seq;
  uint64_t sub;
  friend auto operator<=>(const Stamp &, const Stamp &) = default;
};

}  // namespace

// A context with its last use, in one allocation: a thread that holds the
// context may record a use without the table's lock. A use is written
// `sub`, `seq`, `time` and read the other way round: a reader that meets a
// use being written sees a stamp no later than the new one, so an entry's
// key in the tree never passes its true last use.
struct ContextEntry {
  explicit ContextEntry(Stamp used)
      : used_time(used.time), used_seq(used.seq), used_sub(used.sub) {}

  FusionContext context;
  std::atomic<uint64_t> used_time;
  std::atomic<uint64_t> used_seq;
  std::atomic<uint64_t> used_sub;

  [[nodiscard]] Stamp last_used() const {
    const uint64_t time = used_time.load();
    const uint64_t seq = used_seq.load(std::memory_order_acquire);
    return {time, seq, used_sub.load(std::memory_order_relaxed)};
  }
  // A use recorded without the table's lock must be ordered before the
  // caller's next read of the table's removal count; one recorded under the
  // lock needs no more than the lock gives.
  void record(Stamp used, std::memory_order order) {
    used_sub.store(used.sub, std::memory_order_relaxed);
    used_seq.store(used.seq, std::memory_order_release);
    used_time.store(used.time, order);
  }
};

namespace {

using Entry = ContextEntry;

// Entries are kept in a tree ordered by their stamps, so expiry and
// eviction look only at the oldest end. A use records its stamp in the entry
// and leaves the tree alone: an entry's key in the tree is never later than
// its last use, and an entry that reaches the oldest end with an old key is
// moved to its true place first. So the entry at the oldest end with a true
// key is the least recently used, and expiry and eviction stay exact, while
// a use (the common case) writes only its own entry. When the clock has gone
// back, a use earlier than the entry's key moves it at once. Two threads may
// take the same stamp for different entries: those uses were made at once,
// and either may count as the earlier.
struct Slot {
  uint64_t key;
  std::shared_ptr<Entry> entry;
};
using ByLastUsed = std::multimap<Stamp, Slot>;

constexpr uint64_t kNoTime = std::numeric_limits<uint64_t>::max();  // never idle

struct ContextTable {
  // The lock and the use count, written by every call that takes the lock,
  // share a line.
  alignas(64) GuardedMutex lock;
  std::atomic<uint64_t> uses{0};  // the last `seq` given; written under the lock
  // Read by every call that finds its thread's last context, written only
  // when entries go or the oldest end moves. A removal bumps `removals`
  // before it reads the stamps that choose what goes; a use without the
  // lock writes its stamp before it reads `removals` again. Of two such
  // calls at once, one sees the other: the removal sees the use and keeps
  // the entry, or the use sees the removal and looks again under the lock.
  alignas(64) std::atomic<uint64_t> removals{0};
  std::atomic<uint64_t> oldest_time{kNoTime};  // the tree key time at the oldest end
  alignas(64) ByLastUsed by_last_used;
  IntMap<uint64_t, ByLastUsed::iterator> by_key;

  void remove(ByLastUsed::iterator it) {
    by_key.erase(it->second.key);
    by_last_used.erase(it);
  }

  // Moves the entry to the place of its true last use.
  ByLastUsed::iterator settle(ByLastUsed::iterator it) {
    auto node = by_last_used.extract(it);
    node.key() = node.mapped().entry->last_used();
    const auto moved = by_last_used.insert(by_last_used.end(), std::move(node));
    by_key[moved->second.key] = moved;
    return moved;
  }

  // The least recently used entry, its tree key made true.
  ByLastUsed::iterator oldest() {
    auto it = by_last_used.begin();
    while (it->first != it->second.entry->last_used()) {
      settle(it);
      it = by_last_used.begin();
    }
    return it;
  }

  // Drops the entries idle for more than the limit; an entry whose
  // last_used lies after now counts as idle 0. The oldest tree key is no
  // later than any entry's last use, so while it is recent enough no entry
  // can be idle too long, and nothing needs settling.
  void expire(uint64_t now) {
    if (by_last_used.empty() || !idle_too_long(by_last_used.begin()->first.time, now)) return;
    removals.fetch_add(1);
    while (!by_last_used.empty() && idle_too_long(by_last_used.begin()->first.time, now)) {
      const auto it = oldest();
      if (!idle_too_long(it->second.entry->last_used().time, now)) break;
      remove(it);
    }
  }

  void evict_one() {
    removals.fetch_add(1);
    remove(oldest());
  }

  void touch(ByLastUsed::iterator &it, Stamp stamp) {
    it->second.entry->record(stamp, std::memory_order_release);
    if (stamp < it->first) it = settle(it);  // the clock went back
  }

  void add(uint64_t key, std::shared_ptr<Entry> entry, Stamp stamp) {
    const auto it =
        by_last_used.emplace_hint(by_last_used.end(), stamp, Slot{key, std::move(entry)});
    by_key.emplace(key, it);
  }

  Stamp counted_use(uint64_t now) {
    const uint64_t seq = uses.load(std::memory_order_relaxed) + 1;
    uses.store(seq, std::memory_order_relaxed);
    return {now, seq, 0};
  }

  // Publishes the oldest end for calls that skip the lock.
  void publish_oldest() {
    const uint64_t time = by_last_used.empty() ? kNoTime : by_last_used.begin()->first.time;
    if (oldest_time.load(std::memory_order_relaxed) != time)
      oldest_time.store(time, std::memory_order_relaxed);
  }
};

// Created on first use and never destroyed, so calls made while the process
// exits still find it.
ContextTable &table() {
  static ContextTable *const t = new ContextTable;
  return *t;
}

std::shared_ptr<FusionContext> context_of(std::shared_ptr<Entry> entry) {
  FusionContext *const context = &entry->context;
  return {std::move(entry), context};
}

// The cached entry, its use recorded, when that needs nothing of the lock:
// nothing was removed since it was cached, no entry is due to expire, and
// the use is not earlier than the entry's last one. Null otherwise.
Entry *reuse(ContextTable &t, ContextCache &cache, CallTime now) {
  if (t.removals.load(std::memory_order_relaxed) != cache.removals || t.lock.unusable())
    return nullptr;
  if (idle_too_long(t.oldest_time.load(std::memory_order_relaxed), now.seconds)) return nullptr;
  Entry *const entry = cache.held.get();
  const Stamp used = entry->last_used();
  const Stamp stamp{now.seconds, t.uses.load(std::memory_order_relaxed),
                    next_sub(cache, now.nanos)};
  if (stamp < used || idle_too_long(used.time, now.seconds)) return nullptr;
  entry->record(stamp, std::memory_order_seq_cst);
  if (t.removals.load() != cache.removals) return nullptr;
  return entry;
}

// The entry of key under the table's lock, and the removal count then; null
// when the lock is unusable.
std::shared_ptr<Entry> look_up(ContextTable &t, uint64_t key, CallTime now, uint64_t &removals) {
  std::shared_ptr<Entry> entry;
  GuardedMutex::Hold hold(t.lock);
  if (!hold.usable()) return nullptr;

  t.expire(now.seconds);
  if (const auto found = t.by_key.find(key); found != t.by_key.end()) {
    t.touch(found->second, t.counted_use(now.seconds));
    entry = found->second->second.entry;
  } else {
    if (t.by_last_used.size() >= kContextTableLimit) t.evict_one();
    const Stamp stamp = t.counted_use(now.seconds);
    entry = std::make_shared<Entry>(stamp);
    t.add(key, entry, stamp);
  }
  t.publish_oldest();
  removals = t.removals.load(std::memory_order_relaxed);
  return entry;
}

uint64_t key_of(uint64_t ctx_id) {
  return ctx_id == 0 ? 1 : ctx_id;
}

// The context of key, held by cache from now until its next lookup.
FusionContext *context_in(uint64_t key, ContextCache &cache) {
  const CallTime now = call_time();
  ContextTable &t = table();
  if (cache.held != nullptr && cache.key == key)
    if (Entry *const entry = reuse(t, cache, now)) return &entry->context;
  // Let go first: a context the table dropped goes back to memory now.
  cache.held.reset();
  uint64_t removals = 0;
  auto entry = look_up(t, key, now, removals);
  if (entry == nullptr) return nullptr;
  cache.key = key;
  cache.removals = removals;
  cache.held = std::move(entry);
  return &cache.held->context;
}

}  // namespace

std::shared_ptr<FusionContext> context_for(uint64_t ctx_id, ContextCache *cache) {
  const uint64_t key = key_of(ctx_id);
  if (cache == nullptr) {
    // Calls made without a cache (while the thread ends, after its cache is
    // gone) take the lock.
    uint64_t removals = 0;
    auto entry = look_up(table(), key, call_time(), removals);
    return entry == nullptr ? nullptr : context_of(std::move(entry));
  }
  if (context_in(key, *cache) == nullptr) return nullptr;
  return context_of(cache->held);
}

ContextUse use_context(uint64_t ctx_id, ContextCache *cache) {
  if (cache == nullptr) return ContextUse(context_for(ctx_id, nullptr));
  return ContextUse(context_in(key_of(ctx_id), *cache));
}

void set_clock_for_testing(uint64_t (*now)()) {
  g_clock.store(now);
}

void clear_contexts_for_testing() {
  ContextTable &t = table();
  GuardedMutex::Hold hold(t.lock);
  t.removals.fetch_add(1);
  t.by_key.clear();
  t.by_last_used.clear();
  t.publish_oldest();
}

size_t context_count_for_testing() {
  ContextTable &t = table();
  GuardedMutex::Hold hold(t.lock);
  return t.by_last_used.size();
}

}  // namespace nucore
