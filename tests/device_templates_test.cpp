// The template store of one device: id order, lookups by signature on both
// sides of the size where the hash index takes over, and copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "store/device_templates.hpp"

namespace nucore {
namespace {

// Enough templates to be past the switch to the hash index.
constexpr uint32_t kMany = DeviceTemplates::kIndexFrom + 5;

// "s<tid>", the signature a test gives an id.
std::string sig_of(uint32_t tid) {
  std::string sig = "s";
  sig += std::to_string(tid);
  return sig;
}

std::vector<uint32_t> ids(const DeviceTemplates &d) {
  std::vector<uint32_t> out;
  for (const Template &t : d.all()) out.push_back(t.tid);
  return out;
}

// A record of count templates from id first on, each holding and naming
// "s<id>".
DeviceTemplates named_record(uint32_t first, uint32_t count) {
  DeviceTemplates d;
  for (uint32_t tid = first; tid < first + count; ++tid) {
    d.set_sig(tid, sig_of(tid));
    d.name(tid);
  }
  return d;
}

void expect_named_record_intact(const DeviceTemplates &d, uint32_t first, uint32_t count) {
  for (uint32_t tid = first; tid < first + count; ++tid) EXPECT_EQ(d.tid_of(sig_of(tid)), tid);
}

TEST(DeviceTemplates, KeepsAscendingIdOrder) {
  const std::vector<uint32_t> order = {30,  24, kMaxTemplateId, 27, 0, 25, 1000, 26, 29, 28, 31,
                                       500, 23};
  static_assert(DeviceTemplates::kIndexFrom < 13);
  DeviceTemplates d;
  for (const uint32_t tid : order) d.set_sig(tid, sig_of(tid));
  std::vector<uint32_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(ids(d), sorted);
  for (const uint32_t tid : order) {
    const Template *t = d.find(tid);
    ASSERT_NE(t, nullptr) << tid;
    EXPECT_EQ(t->tid, tid);
    EXPECT_EQ(t->sig, sig_of(tid));
    EXPECT_FALSE(t->named);
    EXPECT_FALSE(t->vals.has_value());
  }
  EXPECT_EQ(d.find(1), nullptr);
  EXPECT_EQ(d.find(999), nullptr);
  EXPECT_EQ(d.find(kMaxTemplateId - 1), nullptr);
  // Setting an id again changes it in place.
  d.set_sig(27, "other");
  EXPECT_EQ(d.size(), order.size());
  EXPECT_EQ(ids(d), sorted);
  EXPECT_EQ(d.find(27)->sig, "other");
}

TEST(DeviceTemplates, NewSignatureUnnamesTheOld) {
  for (const uint32_t filler : {0u, kMany}) {
    SCOPED_TRACE(filler);
    DeviceTemplates d = named_record(100, filler);
    d.set_sig(24, "a");
    EXPECT_EQ(d.tid_of("a"), std::nullopt);  // not looked up until named
    d.name(24);
    EXPECT_EQ(d.tid_of("a"), 24u);
    d.set_sig(24, "a");  // the same signature again keeps its lookup
    EXPECT_EQ(d.tid_of("a"), 24u);
    d.set_sig(24, "b");
    EXPECT_FALSE(d.find(24)->named);
    EXPECT_EQ(d.tid_of("a"), std::nullopt);
    EXPECT_EQ(d.tid_of("b"), std::nullopt);
    d.name(24);
    EXPECT_EQ(d.tid_of("b"), 24u);
    // An unnamed id leaving a signature leaves the lookup of the id named.
    d.set_sig(25, "b");
    d.set_sig(25, "c");
    EXPECT_EQ(d.tid_of("b"), 24u);
    EXPECT_EQ(d.tid_of("c"), std::nullopt);
    expect_named_record_intact(d, 100, filler);
  }
}

TEST(DeviceTemplates, NameMovesTheLookupFromAnotherId) {
  for (const uint32_t filler : {0u, kMany}) {
    SCOPED_TRACE(filler);
    DeviceTemplates d = named_record(100, filler);
    for (const uint32_t tid : {24u, 25u, 26u}) d.set_sig(tid, "s");
    d.name(24);
    d.name(25);
    EXPECT_EQ(d.tid_of("s"), 25u);
    EXPECT_FALSE(d.find(24)->named);
    EXPECT_TRUE(d.find(25)->named);
    d.name(24);
    d.name(24);  // already named: nothing changes
    EXPECT_EQ(d.tid_of("s"), 24u);
    EXPECT_FALSE(d.find(25)->named);
    // The id that held the lookup leaves the signature: nobody is named.
    d.set_sig(24, "t");
    EXPECT_EQ(d.tid_of("s"), std::nullopt);
    d.name(26);
    EXPECT_EQ(d.tid_of("s"), 26u);
    // A filler's signature moves to a new id too.
    d.set_sig(27, "s100");
    d.name(27);
    if (filler > 0) {
      EXPECT_FALSE(d.find(100)->named);
    }
    EXPECT_EQ(d.tid_of("s100"), 27u);
    // Naming an absent id does nothing.
    const DeviceTemplates before = d;
    d.name(99);
    EXPECT_TRUE(d == before);
    EXPECT_EQ(d.tid_of("s"), 26u);
  }
}

// Random set_sig and name steps on a few ids and signatures, compared after
// each step with a plain model; half of the seeds stay at kIndexFrom
// templates, the other half grow well past it.
TEST(DeviceTemplates, LookupsFollowAModelAcrossTheIndexSwitch) {
  struct Model {
    std::string sig;
    bool named = false;
  };
  const std::vector<std::string> sigs = {"a", "b", "c", "d", "e", "f", ""};
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const uint32_t range = seed % 2 == 0 ? uint32_t{DeviceTemplates::kIndexFrom} : 40;
    DeviceTemplates d;
    std::map<uint32_t, Model> model;
    for (int step = 0; step < 400; ++step) {
      const uint32_t tid = 24 + static_cast<uint32_t>(rng() % range);
      const std::string &sig = sigs[rng() % sigs.size()];
      if (rng() % 2 == 0) {
        d.set_sig(tid, sig);
        const auto [it, added] = model.try_emplace(tid, Model{sig, false});
        if (!added && it->second.sig != sig) it->second = {sig, false};
      } else {
        d.name(tid);
        const auto it = model.find(tid);
        if (it != model.end()) {
          for (auto &[other, t] : model)
            if (t.sig == it->second.sig) t.named = false;
          it->second.named = true;
        }
      }
      ASSERT_EQ(d.size(), model.size()) << step;
      auto m = model.begin();
      for (const Template &t : d.all()) {
        ASSERT_EQ(t.tid, m->first) << step;
        ASSERT_EQ(t.sig, m->second.sig) << step;
        ASSERT_EQ(t.named, m->second.named) << step;
        ++m;
      }
      for (const char *s : {"a", "b", "c", "d", "e", "f", "", "z"}) {
        std::optional<uint32_t> want;
        for (const auto &[id, t] : model)
          if (t.named && t.sig == s) want = id;
        ASSERT_EQ(d.tid_of(s), want) << step << " " << s;
      }
    }
  }
}

TEST(DeviceTemplates, CopyIsEqualAndIndependent) {
  for (const uint32_t count : {3u, kMany}) {
    SCOPED_TRACE(count);
    DeviceTemplates original = named_record(24, count);
    original.find(24)->vals = ValueList{"v"};
    original.next_tid = 77;
    DeviceTemplates copy(original);
    DeviceTemplates assigned = named_record(500, kMany);  // holding an index of its own
    assigned = original;
    EXPECT_EQ(assigned.tid_of("s500"), std::nullopt);
    for (DeviceTemplates *c : {&copy, &assigned}) {
      EXPECT_TRUE(*c == original);
      EXPECT_EQ(ids(*c), ids(original));
      expect_named_record_intact(*c, 24, count);
      // Changes to the copy leave the original alone.
      c->set_sig(24, "s25");
      c->name(24);
      c->find(25)->vals = ValueList{"x"};
      EXPECT_FALSE(*c == original);
      EXPECT_EQ(c->tid_of("s25"), 24u);
      EXPECT_EQ(c->tid_of("s24"), std::nullopt);
      EXPECT_EQ(original.tid_of("s25"), 25u);
      EXPECT_EQ(original.tid_of("s24"), 24u);
      EXPECT_EQ(original.find(24)->vals, ValueList{"v"});
      EXPECT_FALSE(original.find(25)->vals.has_value());
    }
    // Changes to the original leave the copies alone.
    original.set_sig(26, "fresh");
    original.name(26);
    for (const DeviceTemplates *c : {&copy, &assigned}) {
      EXPECT_EQ(c->tid_of("fresh"), std::nullopt);
      EXPECT_EQ(c->tid_of("s26"), 26u);
    }
  }
}

TEST(DeviceTemplates, EqualityCoversNamesAndNextTid) {
  const DeviceTemplates base = named_record(24, 2);
  DeviceTemplates other = base;
  other.next_tid = 30;
  EXPECT_FALSE(other == base);
  other = base;
  other.set_sig(25, "s24");
  other.set_sig(25, "s25");  // the same signature, no longer named
  EXPECT_FALSE(other == base);
  other.name(25);
  EXPECT_TRUE(other == base);
}

// Whether a line can be rebuilt is read off the signature when it is set,
// and read again when another signature replaces it; past the most
// placeholders the record counts, the signature itself is counted.
TEST(DeviceTemplates, RebuildableFollowsTheSignature) {
  const std::string many(70'000, '\x01');
  const struct {
    std::string sig;
    size_t values;
    bool rebuildable;
  } cases[] = {
      {"a.b.{TS}|T>\x01:\x01", 2, true},
      {"a.b.{TS}|T>\x01:\x01", 3, false},
      {"a.b.{TS}|T>\x01:\x01", 0, true},
      {"a.b.{TS|T>\x01:\x01", 2, false},
      {"\x01\x01\x01\x01\x01\x01\x01\x01\x01{TS}", 9, true},
      {"\x01\x01\x01\x01\x01\x01\x01\x01\x01{TS}", 10, false},
      {"{TS}" + many, 70'000, true},
      {"{TS}" + many, 70'001, false},
      {"{TS}" + many, 65'535, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.sig.size() << " " << c.values);
    DeviceTemplates dev;
    dev.set_sig(24, "no placeholders");
    EXPECT_FALSE(dev.find(24)->rebuildable(1));
    EXPECT_EQ(dev.set_sig(24, c.sig).rebuildable(c.values), c.rebuildable);
    EXPECT_EQ(dev.set_sig(25, c.sig).rebuildable(c.values), c.rebuildable);
    EXPECT_FALSE(dev.set_sig(24, "{T}").rebuildable(0));
    EXPECT_EQ(dev.find(25)->rebuildable(c.values), c.rebuildable);
  }
}

}  // namespace
}  // namespace nucore
