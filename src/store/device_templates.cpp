/*
 * Keeps one device's templates in a vector sorted by id and finds them by binary search. Once the
 * vector passes kIndexFrom entries, a hash index from signature to named id is also kept. set_sig
 * inserts a template at its sorted place or replaces its signature, dropping the old lookup and
 * recomputing the cached shape. name gives each signature's lookup to at most one id, and tid_of
 * uses the index when it exists and otherwise scans.
 */
#include "store/device_templates.hpp"

#include <algorithm>
#include <limits>

#include "common/byte_scan.hpp"
#include "line/grammar.hpp"

namespace nucore {
namespace {

// Placeholder counts stop at this cap so they fit the uint16_t field; rebuildable recounts when a
// stored count has reached it.
constexpr size_t kMostCounted = std::numeric_limits<uint16_t>::max();

// The placeholders of sig, counted eight bytes at a time up to limit (and a
// few past it): one mark bit (bit 7) per placeholder byte, so the bytes of
// marks >> 7 are 0 or 1 and the multiplication sums them into the top byte.
size_t count_placeholders(std::string_view sig, size_t limit) {
  const auto count = [](uint64_t word) {
    const uint64_t marks = bytes_equal(word, static_cast<uint8_t>(kValuePlaceholder));
    // Each matching byte yields 0x80, and shifting by 7 leaves 0x01 in that byte. For example,
    // three matches in a word sum to 3 in the top byte, which the shift by 56 extracts.
    return static_cast<size_t>(((marks >> 7) * 0x0101010101010101ull) >> 56);
  };
  size_t placeholders = 0;
  size_t base = 0;
  for (; base + 8 <= sig.size() && placeholders < limit; base += 8)
    placeholders += count(load_word(sig.data() + base, 8));
  // The last partial word is loaded with its own length.
  if (placeholders < limit && base < sig.size())
    placeholders += count(load_word(sig.data() + base, sig.size() - base));
  return placeholders;
}

void read_shape(Template &t) {
  t.has_ts = t.sig.find(kTsPlaceholder) != std::string::npos;
  t.placeholders =
      static_cast<uint16_t>(std::min(count_placeholders(t.sig, kMostCounted), kMostCounted));
}

auto lower_bound_tid(auto &templates, uint32_t tid) {
  return std::lower_bound(templates.begin(), templates.end(), tid,
                          [](const Template &t, uint32_t id) { return t.tid < id; });
}

}  // namespace

bool Template::rebuildable(size_t n) const {
  if (!has_ts) return false;
  // A count below the cap is exact. Only a capped count is recounted, with n as the limit so the
  // scan stops early.
  return placeholders >= n || (placeholders == kMostCounted && count_placeholders(sig, n) >= n);
}

DeviceTemplates::DeviceTemplates(const DeviceTemplates &other)
    : next_tid(other.next_tid), templates_(other.templates_) {
  if (other.index_) index_ = std::make_unique<StringMap<uint32_t>>(*other.index_);
}

DeviceTemplates &DeviceTemplates::operator=(const DeviceTemplates &other) {
  // The copy constructor already deep-copies the index, so assignment goes through it.
  if (this != &other) *this = DeviceTemplates(other);
  return *this;
}

const Template *DeviceTemplates::find(uint32_t tid) const {
  const auto it = lower_bound_tid(templates_, tid);
  return it != templates_.end() && it->tid == tid ? &*it : nullptr;
}

Template *DeviceTemplates::find(uint32_t tid) {
  const auto it = lower_bound_tid(templates_, tid);
  return it != templates_.end() && it->tid == tid ? &*it : nullptr;
}

std::optional<uint32_t> DeviceTemplates::tid_of(std::string_view sig) const {
  if (index_) {
    const auto found = index_->find(sig);
    if (found == index_->end()) return std::nullopt;
    return found->second;
  }
  for (const Template &t : templates_)
    if (t.named && t.sig == sig) return t.tid;
  return std::nullopt;
}

Template &DeviceTemplates::set_sig(uint32_t tid, std::string sig) {
  auto it = lower_bound_tid(templates_, tid);
  if (it != templates_.end() && it->tid == tid) {
    // An unchanged signature keeps its name and values. A new one is unnamed first, because the
    // index is keyed by the old signature.
    if (it->sig != sig) {
      unname(*it);
      it->sig = std::move(sig);
      read_shape(*it);
    }
    return *it;
  }
  Template added;
  added.tid = tid;
  added.sig = std::move(sig);
  read_shape(added);
  it = templates_.insert(it, std::move(added));
  // Once built, the index is never dropped.
  if (!index_ && templates_.size() > kIndexFrom) build_index();
  return *it;
}

void DeviceTemplates::name(uint32_t tid) {
  Template *t = find(tid);
  if (t == nullptr || t->named) return;
  // The previous holder loses its name, and its index entry is overwritten below.
  if (const auto holder = tid_of(t->sig)) {
    find(*holder)->named = false;
  }
  t->named = true;
  if (index_) index_->insert_or_assign(t->sig, tid);
}

void DeviceTemplates::unname(Template &t) {
  if (!t.named) return;
  t.named = false;
  if (index_) index_->erase(t.sig);
}

void DeviceTemplates::build_index() {
  index_ = std::make_unique<StringMap<uint32_t>>();
  index_->reserve(templates_.size());
  // Only named templates are indexed, matching the scan in tid_of.
  for (const Template &t : templates_)
    if (t.named) index_->emplace(t.sig, t.tid);
}

}  // namespace nucore
