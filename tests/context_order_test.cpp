// The context table records a use in the entry and moves entries in its
// ordered tree only when they reach the oldest end (or the clock went back).
// Against a plain model of the rules (idle for more than an hour: removed
// before the lookup; at 2048 entries a new key first removes the least
// recently used, ties in the order of use), every entry must live exactly
// as long as the model says, through forward and backward clock steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "fusion/context_table.hpp"
#include "request/thread_caches.hpp"

namespace nucore {
namespace {

uint64_t g_time = 0;
uint64_t model_clock() {
  return g_time;
}

struct ModelEntry {
  uint64_t time;
  uint64_t order;
};

class ContextModel {
 public:
  void lookup(uint64_t key, uint64_t now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const uint64_t used = it->second.time;
      if (used < now && now - used > kContextIdleSeconds) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    if (auto found = entries_.find(key); found != entries_.end()) {
      found->second = {now, ++uses_};
      return;
    }
    if (entries_.size() >= kContextTableLimit) {
      const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto &a, auto &b) {
        return a.second.time != b.second.time ? a.second.time < b.second.time
                                              : a.second.order < b.second.order;
      });
      entries_.erase(oldest);
    }
    entries_[key] = {now, ++uses_};
  }
  [[nodiscard]] bool holds(uint64_t key) const { return entries_.contains(key); }
  [[nodiscard]] size_t size() const { return entries_.size(); }

 private:
  std::map<uint64_t, ModelEntry> entries_;
  uint64_t uses_ = 0;
};

TEST(ContextOrder, EntriesLiveAsLongAsThePlainRulesSay) {
  clear_contexts_for_testing();
  set_clock_for_testing(&model_clock);
  g_time = 5'000'000;
  ContextModel model;
  // The table's contexts, watched without keeping them alive: a context the
  // table dropped is gone.
  std::map<uint64_t, std::weak_ptr<FusionContext>> watched;
  std::mt19937_64 rng(3600);
  constexpr uint64_t kKeys = kContextTableLimit + 300;
  size_t largest = 0;
  for (int step = 0; step < 40000; ++step) {
    const uint64_t r = rng() % 8192;
    if (r < 200) {
      g_time += 1 + rng() % 10;  // forward within the hour
    } else if (r < 240) {
      g_time -= rng() % 40;  // back
    } else if (r < 241) {
      g_time += kContextIdleSeconds - 5 + rng() % 10;  // around the limit
    }
    // Mostly a small busy set, often any key (filling the table).
    const uint64_t key = rng() % 3 == 0 ? 1 + rng() % 8 : 1 + rng() % kKeys;
    model.lookup(key, g_time);
    watched[key] = context_for(key, thread_context_cache());
    largest = std::max(largest, model.size());

    if (step % 97 == 0 || step > 39900) {
      ASSERT_EQ(context_count_for_testing(), model.size()) << step;
      for (const auto &[k, w] : watched)
        ASSERT_EQ(!w.expired(), model.holds(k)) << step << " " << k;
    }
  }
  EXPECT_EQ(largest, kContextTableLimit);  // the limit was reached: eviction ran
  set_clock_for_testing(nullptr);
  clear_contexts_for_testing();
}

}  // namespace
}  // namespace nucore
