#include "fusion/context_table.hpp"

#include <atomic>
#include <ctime>
#include <map>

namespace nucore {
namespace {

// Whole seconds need no finer clock than the one the kernel keeps at each
// tick, which is read without asking the clock source: it can lag the exact
// time by a tick (a few milliseconds), never by a second's worth of meaning.
uint64_t wall_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec);
}

std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t now_seconds() {
  const auto clock = g_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : wall_clock();
}

// When a context was last used: its time, and a sequence number that orders
// the uses of one second (a touched entry goes after the entries it ties
// with).
struct Stamp {
  uint64_t time;
  uint64_t seq;
  friend bool operator<(const Stamp &a, const Stamp &b) {
    return a.time != b.time ? a.time < b.time : a.seq < b.seq;
  }
  friend bool operator==(const Stamp &, const Stamp &) = default;
};

// Entries are kept in a tree ordered by their stamps, so expiry and
// eviction look only at the oldest end. A use records its stamp in the entry
// and leaves the tree alone: an entry's key in the tree is never later than
// its last use, and an entry that reaches the oldest end with an old key is
// moved to its true place first. So the entry at the oldest end with a true
// key is the least recently used, and expiry and eviction stay exact, while
// a use (the common case) writes only its own entry: calls on different
// contexts share the table lock but not the tree. When the clock has gone
// back, a use earlier than the entry's key moves it at once.
struct alignas(64) Slot {  // a line of its own: each use writes last_used
  uint64_t key;
  std::shared_ptr<FusionContext> context;
  Stamp last_used;  // the true last use; the tree key may be earlier
};
using ByLastUsed = std::map<Stamp, Slot>;

struct ContextTable {
  // The lock and the use counter, written by every call, share a line; the
  // maps, mostly read, live on others.
  alignas(64) GuardedMutex lock;
  uint64_t uses = 0;  // the last sequence number given
  alignas(64) ByLastUsed by_last_used;
  IntMap<uint64_t, ByLastUsed::iterator> by_key;

  void remove(ByLastUsed::iterator it) {
    by_key.erase(it->second.key);
    by_last_used.erase(it);
  }

  // Moves the entry to the place of its true last use.
  ByLastUsed::iterator settle(ByLastUsed::iterator it) {
    auto node = by_last_used.extract(it);
    node.key() = node.mapped().last_used;
    const auto moved = by_last_used.insert(by_last_used.end(), std::move(node));
    by_key[moved->second.key] = moved;
    return moved;
  }

  // The least recently used entry, its tree key made true.
  ByLastUsed::iterator oldest() {
    auto it = by_last_used.begin();
    while (it->first != it->second.last_used) {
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
    const auto idle_too_long = [now](uint64_t used) {
      return used < now && now - used > kContextIdleSeconds;
    };
    while (!by_last_used.empty() && idle_too_long(by_last_used.begin()->first.time)) {
      const auto it = oldest();
      if (!idle_too_long(it->second.last_used.time)) break;
      remove(it);
    }
  }

  void touch(ByLastUsed::iterator &it, uint64_t now) {
    const Stamp stamp{now, ++uses};
    it->second.last_used = stamp;
    if (stamp < it->first) it = settle(it);  // the clock went back
  }

  ByLastUsed::iterator add(uint64_t key, std::shared_ptr<FusionContext> context, uint64_t now) {
    const Stamp stamp{now, ++uses};
    const auto it =
        by_last_used.emplace_hint(by_last_used.end(), stamp, Slot{key, std::move(context), stamp});
    by_key.emplace(key, it);
    return it;
  }
};

// Created on first use and never destroyed, so calls made while the process
// exits still find it.
ContextTable &table() {
  static ContextTable *const t = new ContextTable;
  return *t;
}

}  // namespace

std::shared_ptr<FusionContext> context_for(uint64_t ctx_id) {
  const uint64_t key = ctx_id == 0 ? 1 : ctx_id;
  const uint64_t now = now_seconds();
  ContextTable &t = table();
  GuardedMutex::Hold hold(t.lock);
  if (!hold.usable()) return nullptr;

  t.expire(now);
  if (const auto found = t.by_key.find(key); found != t.by_key.end()) {
    t.touch(found->second, now);
    return found->second->second.context;
  }
  if (t.by_last_used.size() >= kContextTableLimit) t.remove(t.oldest());

  auto context = std::make_shared<FusionContext>();
  t.add(key, context, now);
  return context;
}

void set_clock_for_testing(uint64_t (*now)()) {
  g_clock.store(now);
}

void clear_contexts_for_testing() {
  ContextTable &t = table();
  GuardedMutex::Hold hold(t.lock);
  t.by_key.clear();
  t.by_last_used.clear();
}

size_t context_count_for_testing() {
  ContextTable &t = table();
  GuardedMutex::Hold hold(t.lock);
  return t.by_last_used.size();
}

}  // namespace nucore
