#include "fusion/encoder.hpp"

#include <cstring>

#include "common/byte_reader.hpp"
#include "common/same_bytes.hpp"

namespace nucore {
namespace {

bool same_values(const StoredValues &stored, std::span<const std::string_view> vals) {
  if (stored.size() != vals.size()) return false;
  for (size_t j = 0; j < vals.size(); ++j)
    if (!same_bytes(stored[j], vals[j])) return false;
  return true;
}

// The template id of sig for the device and its stored values, a new id
// (is_new) when the signature has none.
struct TemplateSlot {
  uint32_t tid;
  StoredValues *stored;
  bool is_new;
};

TemplateSlot template_slot(DeviceTemplates &record, std::string_view sig) {
  TemplateSlot slot{0, nullptr, false};
  Template *t = nullptr;
  if (const auto tid = record.tid_of(sig)) {
    slot.tid = *tid;
    t = record.find(*tid);
  } else {
    slot.tid = record.next_tid;
    record.next_tid = tid_successor(record.next_tid);
    t = &record.set_sig(slot.tid, std::string(sig));
    record.name(slot.tid);
    slot.is_new = true;
  }
  if (!t->vals) t->vals.emplace();
  slot.stored = &*t->vals;
  return slot;
}

// The same through the cache: a device and signature met before in the
// cache's lifetime give the same id again without a lookup by signature.
TemplateSlot template_slot(FusionContext &ctx, uint32_t aid, std::string_view sig,
                           EncodeCache &cache) {
  for (EncodeCache::Entry &e : cache.entries) {
    if (e.record == nullptr || e.aid != aid) continue;
    // A template added since may have moved the stored values: they are
    // found again by id.
    if (same_bytes(e.sig, sig)) return {e.tid, &*e.record->find(e.tid)->vals, false};
    const TemplateSlot slot = template_slot(*e.record, sig);
    e.sig.assign(sig);
    e.tid = slot.tid;
    return slot;
  }
  EncodeCache::Entry &e = cache.entries[cache.next++ % cache.entries.size()];
  e.aid = aid;
  e.record = &device_templates_for(ctx, aid);
  const TemplateSlot slot = template_slot(*e.record, sig);
  e.sig.assign(sig);
  e.tid = slot.tid;
  return slot;
}

FusionUpdate encode_slot(const TemplateSlot &slot, bool force_full,
                         std::span<const std::string_view> vals) {
  FusionUpdate update;
  update.tid = slot.tid;
  const uint8_t base = slot.is_new ? BQ_FLAG_NEW_TEMPLATE : 0;
  StoredValues &stored = *slot.stored;
  const size_t n = vals.size();

  const auto send_full = [&] {
    update.cmd = BQ_CMD_FULL;
    update.flags = base | BQ_FLAG_FULL;
    update.payload.clear();
    if (!same_values(stored, vals)) {
      stored.assign(vals);
      update.flags |= BQ_FLAG_VALUES_STORED;
    }
  };

  // A receiver learns a template only from a FULL packet, also when its
  // line has no values.
  if (force_full || slot.is_new || stored.size() != n) {
    send_full();
    return update;
  }

  // Walk the slots once, noting the changed ones without touching the
  // stored values, so a change a DIFF cannot carry falls back to FULL
  // cleanly.
  uint64_t mask[2] = {0, 0};
  size_t body_size = 0;
  for (size_t j = 0; j < n; ++j) {
    const std::string_view value(vals[j]);
    if (same_bytes(stored[j], value)) continue;
    if (n > kDiffMaxSlots || value.size() > kDiffMaxValueBytes) {
      send_full();
      return update;
    }
    mask[j / 64] |= uint64_t{1} << (j % 64);
    body_size += 1 + value.size();
  }
  if (body_size == 0) {
    update.cmd = BQ_CMD_HEART;
    update.flags = base;
    return update;
  }

  // The body in one piece: the mask (byte mask_bytes - 1 - k holds slots 8k
  // to 8k + 7), then each changed slot's length and value, which also
  // becomes the stored value.
  const size_t mask_bytes = (n + 7) / 8;
  update.payload.resize(mask_bytes + body_size);
  char *p = update.payload.data();
  for (size_t k = 0; k < mask_bytes; ++k)
    p[mask_bytes - 1 - k] = static_cast<char>(mask[k / 8] >> (8 * (k % 8)));
  p += mask_bytes;
  for (size_t w = 0; w < 2; ++w)
    for (uint64_t bits = mask[w]; bits != 0; bits &= bits - 1) {
      const size_t j = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      const std::string_view value(vals[j]);
      *p++ = static_cast<char>(value.size());
      std::memcpy(p, value.data(), value.size());
      p += value.size();
      stored.set(j, value);
    }
  update.cmd = BQ_CMD_DIFF;
  update.flags = base | BQ_FLAG_VALUES_STORED;
  return update;
}

}  // namespace

FusionUpdate encode_update(FusionContext &ctx, uint32_t aid, bool force_full, std::string_view sig,
                           std::span<const std::string_view> vals, EncodeCache *cache) {
  const TemplateSlot slot = cache != nullptr ? template_slot(ctx, aid, sig, *cache)
                                             : template_slot(device_templates_for(ctx, aid), sig);
  return encode_slot(slot, force_full, vals);
}

std::string fusion_update_bytes(const FusionUpdate &update) {
  std::string out;
  out.reserve(10 + update.payload.size());
  out.push_back(static_cast<char>(update.cmd));
  put_u32(out, update.tid);
  out.push_back(static_cast<char>(update.flags));
  put_u32(out, static_cast<uint32_t>(update.payload.size()));
  out.append(update.payload);
  return out;
}

}  // namespace nucore
