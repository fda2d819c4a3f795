#include "fusion/receive.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/byte_scan.hpp"
#include "common/text_appender.hpp"
#include "frame/packet.hpp"
#include "line/decompose.hpp"
#include "store/registry_file.hpp"

namespace nucore {
namespace {

// Trivial on purpose: the array of DiffChanges is left unset until read, as
// most DIFFs change a few of its 128 slots.
struct SlotChange {
  size_t slot;
  const char *data;  // view into the packet body
  size_t size;
  [[nodiscard]] std::string_view value() const { return {data, size}; }
};

struct DiffChanges {
  SlotChange items[kMaxDiffSlots];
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
    changes.items[changes.count++] = {slot, body.data() + pos, len};
    pos += len;
  }
  return true;
}

// One left-to-right pass over the signature: the first "{TS}" becomes
// ts_text and each 0x01 byte, in order, the next value. Inserted texts are
// never searched. Fails without "{TS}" or with fewer placeholders than
// values; placeholders left over stay. The line replaces out's content.
bool rebuild_line(std::string_view sig, std::string_view ts_text, const StoredValues &stored,
                  const DiffChanges *changes, std::string &out) {
  const size_t ts_pos = sig.find(kTsPlaceholder);
  if (ts_pos == std::string_view::npos) return false;
  const size_t n = stored.size();
  out.clear();
  TextAppender line(out);
  size_t slot = 0;
  size_t next_change = 0;
  size_t copied = 0;  // sig bytes before this are written
  const auto put_value = [&](size_t at) {
    line.put(sig.substr(copied, at - copied));
    if (changes != nullptr && next_change < changes->count &&
        changes->items[next_change].slot == slot) {
      line.put(changes->items[next_change++].value());
    } else {
      line.put(stored[slot]);
    }
    ++slot;
    copied = at + 1;
  };
  // The placeholders in order, eight signature bytes at a time; the ones in
  // "{TS}" itself are none, as it holds no 0x01.
  const auto fill_until = [&](size_t begin, size_t end) {
    for (size_t base = begin; base < end && slot < n; base += 8) {
      uint64_t marks = bytes_equal(load_word(sig.data() + base, std::min<size_t>(8, end - base)),
                                   static_cast<uint8_t>(kValuePlaceholder));
      while (marks != 0 && slot < n) {
        put_value(base + first_marked(marks));
        marks &= marks - 1;
      }
    }
    line.put(sig.substr(copied, end - copied));
    copied = end;
  };
  fill_until(0, ts_pos);
  line.put(ts_text);
  copied = ts_pos + kTsPlaceholder.size();
  fill_until(copied, sig.size());
  return slot >= n;
}

// The size of the line rebuild_line makes when it succeeds: each value
// takes the place of one placeholder byte and ts_text that of "{TS}".
// Counted before any byte is written, so a template whose values grew
// (DIFF after DIFF) past the line limit costs no more than this sum.
size_t rebuilt_size(std::string_view sig, std::string_view ts_text, const StoredValues &stored,
                    const DiffChanges *changes) {
  size_t size = sig.size() + ts_text.size();
  for (size_t j = 0; j < stored.size(); ++j) size += stored[j].size();
  for (size_t k = 0; changes != nullptr && k < changes->count; ++k)
    size = size - stored[changes->items[k].slot].size() + changes->items[k].size;
  const size_t replaced = kTsPlaceholder.size() + stored.size();
  return size > replaced ? size - replaced : 0;
}

}  // namespace

void install_full_template(FusionContext &ctx, uint32_t aid, uint32_t tid, std::string_view line,
                           std::string_view registry_root) {
  auto decomposed = decompose_line(line);
  if (!decomposed) return;
  GuardedMutex::Hold hold(ctx.lock);
  if (!hold.usable()) return;
  registry_load(ctx, aid, registry_root);
  DeviceTemplates &dev = device_templates_for(ctx, aid);
  // A replaced signature no longer means this id: a sender in the same
  // context must not encode a line under it.
  Template &t = dev.set_sig(tid, std::move(decomposed->sig));
  t.vals = std::move(decomposed->vals);
  dev.name(tid);
  const uint32_t after = tid + 1;  // modulo 2^32: the largest id leaves next_tid alone
  if (after > dev.next_tid) dev.next_tid = after;
  registry_save(ctx, aid, registry_root);
}

bool fusion_receive_apply_into(FusionContext &ctx, uint32_t aid, uint8_t cmd, uint32_t tid,
                               std::string_view ts_text, std::string_view body, std::string &line,
                               LineParts *parts, bool *taken, size_t max_line) {
  if (taken != nullptr) *taken = false;
  if (cmd != kCmdHeart && cmd != kCmdDiff) return false;
  const auto dev_it = ctx.devices.find(aid);
  if (dev_it == ctx.devices.end()) return false;
  DeviceTemplates &dev = dev_it->second;
  Template *t = dev.find(tid);
  if (t == nullptr || !t->vals) return false;
  StoredValues &stored = *t->vals;

  DiffChanges changes;
  if (cmd == kCmdDiff && !read_diff_body(body, stored.size(), changes)) return false;
  const DiffChanges *applied = cmd == kCmdDiff ? &changes : nullptr;
  if (rebuilt_size(t->sig, ts_text, stored, applied) > max_line) return false;

  // The line's parts offered first; the line is built when they are declined.
  bool done = false;
  if (parts != nullptr && stored.size() <= LineParts::kMaxValues) {
    // Only the slots in use are written: the array is left unset.
    union Values {
      Values() {}
      std::string_view at[LineParts::kMaxValues];
    } values;
    for (size_t j = 0; j < stored.size(); ++j) std::construct_at(&values.at[j], stored[j]);
    for (size_t k = 0; applied != nullptr && k < changes.count; ++k)
      values.at[changes.items[k].slot] = changes.items[k].value();
    done = parts->take(t->sig, std::span<const std::string_view>(values.at, stored.size()));
  }
  if (!done && !rebuild_line(t->sig, ts_text, stored, applied, line)) return false;
  if (taken != nullptr) *taken = done;
  // Only a body read whole and a line rebuilt whole change the stored values.
  for (size_t k = 0; applied != nullptr && k < changes.count; ++k)
    stored.set(changes.items[k].slot, changes.items[k].value());
  return true;
}

std::optional<std::string> fusion_receive_apply(FusionContext &ctx, uint32_t aid, uint8_t cmd,
                                                uint32_t tid, std::string_view ts_text,
                                                std::string_view body) {
  std::string line;
  if (!fusion_receive_apply_into(ctx, aid, cmd, tid, ts_text, body, line, nullptr, nullptr,
                                 SIZE_MAX))
    return std::nullopt;
  return line;
}

}  // namespace nucore
