// The template store of one device and the fusion context that holds the
// devices of one ctx_id or fusion state handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abi/guarded_mutex.hpp"
#include "codec/hash_map.hpp"

namespace nucore {

inline constexpr uint32_t kFirstTemplateId = 24;
inline constexpr uint32_t kMaxTemplateId = 4294967295u;

using ValueList = std::vector<std::string>;

// Most devices keep one or two templates: their maps start with two buckets
// (a fresh map's first insertion would make thirteen), and grow as usual.
inline constexpr size_t kDeviceMapBuckets = 2;

struct DeviceTemplates {
  StringMap<uint32_t> tid_by_sig = StringMap<uint32_t>(kDeviceMapBuckets);
  // authoritative list of templates
  IntMap<uint32_t, std::string> sig_by_tid = IntMap<uint32_t, std::string>(kDeviceMapBuckets);
  // missing entry = no previous values
  IntMap<uint32_t, ValueList> last_vals_by_tid = IntMap<uint32_t, ValueList>(kDeviceMapBuckets);
  uint32_t next_tid = kFirstTemplateId;
};

// next_tid after taking tid: tid + 1, stopping at the largest id.
[[nodiscard]] constexpr uint32_t tid_successor(uint32_t tid) {
  return tid == kMaxTemplateId ? kMaxTemplateId : tid + 1;
}

// Shared, reference-counted (std::shared_ptr); `lock` guards `devices`.
// Each context starts a cache line of its own, so threads working on
// different contexts do not contend for one line.
struct alignas(64) FusionContext {
  GuardedMutex lock;
  IntMap<uint32_t, DeviceTemplates> devices;
};

// The device's record, created empty (next_tid 24) when absent. The caller
// holds the context's lock.
inline DeviceTemplates &device_templates_for(FusionContext &ctx, uint32_t aid) {
  return ctx.devices.try_emplace(aid).first->second;
}

}  // namespace nucore
