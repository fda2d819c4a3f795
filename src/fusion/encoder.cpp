#include "fusion/encoder.hpp"

#include "codec/byte_reader.hpp"
#include "codec/same_bytes.hpp"
#include "fusion/packet.hpp"

namespace nucore {
namespace {

template <typename Value>
bool same_values(const ValueList &stored, std::span<const Value> vals) {
  if (stored.size() != vals.size()) return false;
  for (size_t j = 0; j < vals.size(); ++j)
    if (!same_bytes(stored[j], vals[j])) return false;
  return true;
}

template <typename Value>
FusionUpdate encode(FusionContext &ctx, uint32_t aid, bool force_full, std::string_view sig,
                    std::span<const Value> vals) {
  DeviceTemplates &record = device_templates_for(ctx, aid);
  FusionUpdate update;
  bool is_new = false;
  if (const auto found = record.tid_by_sig.find(sig); found != record.tid_by_sig.end()) {
    update.tid = found->second;
  } else {
    update.tid = record.next_tid;
    record.next_tid = tid_successor(record.next_tid);
    record.tid_by_sig.emplace(sig, update.tid);
    record.sig_by_tid.insert_or_assign(update.tid, std::string(sig));
    is_new = true;
  }
  const uint8_t base = is_new ? kFlagNewTemplate : 0;
  ValueList &stored = record.last_vals_by_tid[update.tid];
  const size_t n = vals.size();

  const auto send_full = [&] {
    update.cmd = kCmdFull;
    update.flags = base | kFlagFull;
    update.payload.clear();
    if (!same_values(stored, vals)) {
      stored.assign(vals.begin(), vals.end());
      update.flags |= kFlagValuesStored;
    }
    return update;
  };

  // A receiver learns a template only from a FULL packet, also when its
  // line has no values.
  if (force_full || is_new || stored.size() != n) return send_full();

  // Walk the slots once, building the DIFF body without touching the stored
  // values, so a change a DIFF cannot carry falls back to FULL cleanly.
  const size_t mask_bytes = (n + 7) / 8;
  uint64_t mask[2] = {0, 0};
  bool changed = false;
  for (size_t j = 0; j < n; ++j) {
    const std::string_view value(vals[j]);
    if (same_bytes(stored[j], value)) continue;
    if (!changed) update.payload.assign(mask_bytes, '\0');
    changed = true;
    if (n > kDiffMaxSlots || value.size() > kDiffMaxValueBytes) return send_full();
    mask[j / 64] |= uint64_t{1} << (j % 64);
    update.payload.push_back(static_cast<char>(value.size()));
    update.payload.append(value);
  }
  if (!changed) {
    update.cmd = kCmdHeart;
    update.flags = base;
    return update;
  }

  // Mask byte mask_bytes - 1 - k holds slots 8k to 8k + 7.
  for (size_t k = 0; k < mask_bytes; ++k)
    update.payload[mask_bytes - 1 - k] = static_cast<char>(mask[k / 8] >> (8 * (k % 8)));
  for (size_t w = 0; w < 2; ++w)
    for (uint64_t bits = mask[w]; bits != 0; bits &= bits - 1) {
      const size_t j = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      stored[j].assign(std::string_view(vals[j]));
    }
  update.cmd = kCmdDiff;
  update.flags = base | kFlagValuesStored;
  return update;
}

}  // namespace

FusionUpdate encode_update(FusionContext &ctx, uint32_t aid, bool force_full, std::string_view sig,
                           std::span<const std::string> vals) {
  return encode(ctx, aid, force_full, sig, vals);
}

FusionUpdate encode_update(FusionContext &ctx, uint32_t aid, bool force_full, std::string_view sig,
                           std::span<const std::string_view> vals) {
  return encode(ctx, aid, force_full, sig, vals);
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
