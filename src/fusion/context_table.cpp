#include "fusion/context_table.hpp"

#include <atomic>
#include <ctime>
#include <iterator>
#include <map>

namespace nucore {
namespace {

uint64_t wall_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec);
}

std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t now_seconds() {
  const auto clock = g_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : wall_clock();
}

// Entries are kept in a tree ordered by last_used, so expiry and eviction
// look only at the oldest end. Equal times keep their touch order (a touched
// entry goes after the entries it ties with). While the clock runs forward a
// touch moves the entry to the newest end in constant time; when the clock
// has gone back, the touched entry lands before the newer ones (logarithmic),
// so the order stays exact and expiry still removes precisely the entries
// idle for more than the limit.
struct Slot {
  uint64_t key;
  std::shared_ptr<FusionContext> context;
};
using ByLastUsed = std::multimap<uint64_t, Slot>;

struct ContextTable {
  GuardedMutex lock;
  ByLastUsed by_last_used;
  IntMap<uint64_t, ByLastUsed::iterator> by_key;

  void remove(ByLastUsed::iterator it) {
    by_key.erase(it->second.key);
    by_last_used.erase(it);
  }

  // Drops the entries idle for more than the limit; an entry whose
  // last_used lies after now counts as idle 0.
  void expire(uint64_t now) {
    while (!by_last_used.empty()) {
      const auto oldest = by_last_used.begin();
      if (oldest->first >= now || now - oldest->first <= kContextIdleSeconds) break;
      remove(oldest);
    }
  }

  ByLastUsed::iterator touch(ByLastUsed::iterator it, uint64_t now) {
    // The newest entry touched again in the same second stays where it is:
    // moving it would put it back in the same place.
    if (it->first == now && std::next(it) == by_last_used.end()) return it;
    auto node = by_last_used.extract(it);
    node.key() = now;
    // The hint end() places it at the newest end in constant time whenever
    // now is not earlier than the newest entry.
    return by_last_used.insert(by_last_used.end(), std::move(node));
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
    found->second = t.touch(found->second, now);
    return found->second->second.context;
  }
  if (t.by_last_used.size() >= kContextTableLimit) t.remove(t.by_last_used.begin());

  auto context = std::make_shared<FusionContext>();
  const auto it = t.by_last_used.emplace_hint(t.by_last_used.end(), now, Slot{key, context});
  t.by_key.emplace(key, it);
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
