// The template store of one device and the fusion context that holds the
// devices of one ctx_id or fusion state handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded_mutex.hpp"
#include "common/hash_map.hpp"
#include "store/stored_values.hpp"

namespace nucore {

inline constexpr uint32_t kFirstTemplateId = 24;
inline constexpr uint32_t kMaxTemplateId = 4294967295u;

using ValueList = std::vector<std::string>;

// One template of a device: its id, its signature and the values last sent
// or received under it.
struct Template {
  uint32_t tid = 0;
  // The signature is looked up under this id. A signature held by several
  // ids is looked up under one of them at most.
  bool named = false;
  // Read off the signature when it is set, in bytes the record has spare:
  // whether it holds "{TS}", and its placeholders, counted up to the most
  // this field holds.
  bool has_ts = false;
  uint16_t placeholders = 0;
  std::string sig;
  std::optional<StoredValues> vals;  // none: no previous values

  // Whether a line can be rebuilt from the signature with n values: it
  // holds "{TS}" and a placeholder for each.
  [[nodiscard]] bool rebuildable(size_t n) const;

  friend bool operator==(const Template &, const Template &) = default;
};

// The templates of one device, kept in one vector in ascending id order: a
// device with a template or two costs little more than the bytes of its
// signature and values. Lookups by signature scan the named templates, and
// go through a hash index once a device holds more than kIndexFrom of them.
// Templates are added or changed, never removed.
class DeviceTemplates {
 public:
  static constexpr size_t kIndexFrom = 8;

  uint32_t next_tid = kFirstTemplateId;

  DeviceTemplates() = default;
  DeviceTemplates(const DeviceTemplates &other);
  DeviceTemplates &operator=(const DeviceTemplates &other);
  DeviceTemplates(DeviceTemplates &&) noexcept = default;
  DeviceTemplates &operator=(DeviceTemplates &&) noexcept = default;
  ~DeviceTemplates() = default;

  // Every template, in ascending id order.
  [[nodiscard]] std::span<const Template> all() const { return templates_; }
  [[nodiscard]] size_t size() const { return templates_.size(); }
  [[nodiscard]] bool empty() const { return templates_.empty(); }

  // The template of tid, or null. Its values may be changed in place; its
  // signature only through set_sig.
  [[nodiscard]] const Template *find(uint32_t tid) const;
  [[nodiscard]] Template *find(uint32_t tid);

  // The id the signature is looked up under, if any.
  [[nodiscard]] std::optional<uint32_t> tid_of(std::string_view sig) const;

  // Gives tid the signature, adding the template (without values) when
  // absent. A replaced signature is no longer looked up under tid; the new
  // one is not looked up under it until named.
  Template &set_sig(uint32_t tid, std::string sig);

  // Makes tid's signature look up tid, in place of any other id that held
  // the lookup. Nothing when tid has no template.
  void name(uint32_t tid);

  // The same templates and next_tid.
  friend bool operator==(const DeviceTemplates &a, const DeviceTemplates &b) {
    return a.next_tid == b.next_tid && a.templates_ == b.templates_;
  }

 private:
  void unname(Template &t);
  void build_index();

  std::vector<Template> templates_;
  std::unique_ptr<StringMap<uint32_t>> index_;  // signature -> named id, when large
};

// next_tid after taking tid: tid + 1, stopping at the largest id.
[[nodiscard]] constexpr uint32_t tid_successor(uint32_t tid) {
  return tid == kMaxTemplateId ? kMaxTemplateId : tid + 1;
}

// Shared, reference-counted (std::shared_ptr); `lock` guards `devices`.
// Each context starts a cache line of its own, so threads working on
// different contexts do not contend for one line.
// A registry file as last seen: its identity and its last change. A file
// found unusable is not read again while its stamp stays the same.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t changed_ns = 0;   // status change
  int64_t modified_ns = 0;  // content change
  friend bool operator==(const FileStamp &, const FileStamp &) = default;
};

struct alignas(64) FusionContext {
  GuardedMutex lock;
  IntMap<uint32_t, DeviceTemplates> devices;
  // Registry files of devices not in `devices` that held no usable record.
  IntMap<uint32_t, FileStamp> unusable_files;
  // Registry directories (by the aid's first four padded digits) whose stale
  // temporary files this context has removed.
  IntMap<uint32_t, bool> swept_dirs;
};

// The device's record, created empty (next_tid 24) when absent. The caller
// holds the context's lock.
inline DeviceTemplates &device_templates_for(FusionContext &ctx, uint32_t aid) {
  return ctx.devices.try_emplace(aid).first->second;
}

}  // namespace nucore
