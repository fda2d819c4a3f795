#include "store/device_templates.hpp"

#include <algorithm>

namespace nucore {
namespace {

auto lower_bound_tid(auto &templates, uint32_t tid) {
  return std::lower_bound(templates.begin(), templates.end(), tid,
                          [](const Template &t, uint32_t id) { return t.tid < id; });
}

}  // namespace

DeviceTemplates::DeviceTemplates(const DeviceTemplates &other)
    : next_tid(other.next_tid), templates_(other.templates_) {
  if (other.index_) index_ = std::make_unique<StringMap<uint32_t>>(*other.index_);
}

DeviceTemplates &DeviceTemplates::operator=(const DeviceTemplates &other) {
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
    if (it->sig != sig) {
      unname(*it);
      it->sig = std::move(sig);
    }
    return *it;
  }
  it = templates_.insert(it, Template{tid, false, std::move(sig), std::nullopt});
  if (!index_ && templates_.size() > kIndexFrom) build_index();
  return *it;
}

void DeviceTemplates::name(uint32_t tid) {
  Template *t = find(tid);
  if (t == nullptr || t->named) return;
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
  for (const Template &t : templates_)
    if (t.named) index_->emplace(t.sig, t.tid);
}

}  // namespace nucore
