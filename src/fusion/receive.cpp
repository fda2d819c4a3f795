#include "fusion/receive.hpp"

#include <array>
#include <utility>

#include "fusion/packet.hpp"
#include "fusion/registry_file.hpp"
#include "line/decompose.hpp"

namespace nucore {
namespace {

struct SlotChange {
  size_t slot;
  std::string_view value;  // view into the packet body
};

struct DiffChanges {
  std::array<SlotChange, kMaxDiffSlots> items;
  size_t count = 0;
};

// Reads a DIFF body against n stored slots: a big-endian change mask of
// ceil(n / 8) bytes (slot j is bit j from the least significant end), then a
// length byte and the bytes of each flagged slot in ascending order.
bool read_diff_body(std::string_view body, size_t n, DiffChanges &changes) {
  if (n > kMaxDiffSlots) return false;
  const size_t mask_len = (n + 7) / 8;
  if (body.size() < mask_len) return false;
  changes.count = 0;
  size_t pos = mask_len;
  for (size_t slot = 0; slot < n; ++slot) {
    const auto mask_byte = static_cast<uint8_t>(body[mask_len - 1 - slot / 8]);
    if ((mask_byte >> (slot % 8) & 1) == 0) continue;
    if (pos >= body.size()) return false;
    const size_t len = static_cast<uint8_t>(body[pos++]);
    if (body.size() - pos < len) return false;
    changes.items[changes.count++] = {slot, body.substr(pos, len)};
    pos += len;
  }
  return true;
}

// One left-to-right pass over the signature: the first "{TS}" becomes
// ts_text and each 0x01 byte, in order, the next value. Inserted texts are
// never searched. Fails without "{TS}" or with fewer placeholders than
// values; placeholders left over stay.
std::optional<std::string> rebuild_line(std::string_view sig, std::string_view ts_text,
                                        const ValueList &stored, const DiffChanges *changes) {
  const size_t ts_pos = sig.find(kTsPlaceholder);
  if (ts_pos == std::string_view::npos) return std::nullopt;
  const size_t n = stored.size();
  size_t size = sig.size() + ts_text.size();
  for (const auto &v : stored) size += v.size();
  if (changes != nullptr)
    for (size_t k = 0; k < changes->count; ++k) size += changes->items[k].value.size();

  std::string line;
  line.reserve(size);
  size_t slot = 0;
  size_t next_change = 0;
  size_t pos = 0;
  const auto fill_until = [&](size_t end) {
    while (pos < end) {
      const size_t ph = slot < n ? sig.find(kValuePlaceholder, pos) : std::string_view::npos;
      if (ph == std::string_view::npos || ph >= end) {
        line.append(sig.substr(pos, end - pos));
        pos = end;
        return;
      }
      line.append(sig.substr(pos, ph - pos));
      if (changes != nullptr && next_change < changes->count &&
          changes->items[next_change].slot == slot) {
        line.append(changes->items[next_change++].value);
      } else {
        line.append(stored[slot]);
      }
      ++slot;
      pos = ph + 1;
    }
  };
  fill_until(ts_pos);
  line.append(ts_text);
  pos = ts_pos + kTsPlaceholder.size();
  fill_until(sig.size());
  if (slot < n) return std::nullopt;
  return line;
}

}  // namespace

void install_full_template(FusionContext &ctx, uint32_t aid, uint32_t tid, std::string_view line,
                           std::string_view registry_root) {
  auto decomposed = decompose_line(line);
  if (!decomposed) return;
  GuardedMutex::Hold hold(ctx.lock);
  if (!hold.usable()) return;
  registry_load(ctx.devices, aid, registry_root);
  DeviceTemplates &dev = device_templates_for(ctx, aid);
  const auto old = dev.sig_by_tid.find(tid);
  if (old != dev.sig_by_tid.end() && old->second != decomposed->sig) {
    // The replaced signature no longer means this id: a sender in the same
    // context must not encode a line under it.
    const auto stale = dev.tid_by_sig.find(old->second);
    if (stale != dev.tid_by_sig.end() && stale->second == tid) dev.tid_by_sig.erase(stale);
  }
  dev.tid_by_sig.insert_or_assign(decomposed->sig, tid);
  dev.last_vals_by_tid.insert_or_assign(tid, std::move(decomposed->vals));
  dev.sig_by_tid.insert_or_assign(tid, std::move(decomposed->sig));
  const uint32_t after = tid + 1;  // modulo 2^32: the largest id leaves next_tid alone
  if (after > dev.next_tid) dev.next_tid = after;
  registry_save(ctx.devices, aid, registry_root);
}

std::optional<std::string> fusion_receive_apply(FusionContext &ctx, uint32_t aid, uint8_t cmd,
                                                uint32_t tid, std::string_view ts_text,
                                                std::string_view body) {
  if (cmd != kCmdHeart && cmd != kCmdDiff) return std::nullopt;
  const auto dev_it = ctx.devices.find(aid);
  if (dev_it == ctx.devices.end()) return std::nullopt;
  DeviceTemplates &dev = dev_it->second;
  const auto sig_it = dev.sig_by_tid.find(tid);
  const auto vals_it = dev.last_vals_by_tid.find(tid);
  if (sig_it == dev.sig_by_tid.end() || vals_it == dev.last_vals_by_tid.end()) return std::nullopt;
  ValueList &stored = vals_it->second;

  if (cmd == kCmdHeart) return rebuild_line(sig_it->second, ts_text, stored, nullptr);

  DiffChanges changes;
  if (!read_diff_body(body, stored.size(), changes)) return std::nullopt;
  auto line = rebuild_line(sig_it->second, ts_text, stored, &changes);
  if (!line) return std::nullopt;
  // Only a body read whole and a line rebuilt whole change the stored values.
  for (size_t k = 0; k < changes.count; ++k)
    stored[changes.items[k].slot].assign(changes.items[k].value);
  return line;
}

}  // namespace nucore
