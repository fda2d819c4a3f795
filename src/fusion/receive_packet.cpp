#include "fusion/receive_packet.hpp"

#include <algorithm>
#include <cstring>

#include "common/byte_scan.hpp"
#include "common/text_appender.hpp"
#include "common/utf8.hpp"
#include "fusion/diff_body.hpp"
#include "line/address_prefix.hpp"
#include "line/timestamp_text.hpp"
#include "store/registry_file.hpp"

namespace nucore {
namespace {

// The size of the line build_line makes: each of n values (value_bytes in
// all) takes the place of one placeholder byte and the timestamp that of
// "{TS}". Counted before any byte is written, so a template whose values
// grew (DIFF after DIFF) past the line limit costs no more than this sum.
size_t rebuilt_size(std::string_view sig, size_t ts_size, size_t value_bytes, size_t n) {
  const size_t size = sig.size() + ts_size + value_bytes;
  const size_t replaced = kTsPlaceholder.size() + n;
  return size > replaced ? size - replaced : 0;
}

// One left-to-right pass over the signature: the first "{TS}" becomes
// ts_text and each 0x01 byte, in order, the next value. Inserted texts are
// never searched; placeholders left over stay. The line replaces out's
// content. False (out then holds no meaning) where the template is not
// rebuildable with these values.
bool build_line(std::string_view sig, std::string_view ts_text, const PackedValues &values,
                std::string &out) {
  const size_t ts_pos = sig.find(kTsPlaceholder);
  if (ts_pos == std::string_view::npos) return false;
  const size_t n = values.size();
  // Written in place: the line's size, and a byte more per value for the
  // case where the placeholders run out (the values left out may be empty).
  out.resize(rebuilt_size(sig, ts_text.size(), values.bytes().size(), n) + n);
  char *const start = out.data();
  char *p = start;
  const auto put = [&p](std::string_view text) {
    copy_bytes(p, text.data(), text.size());
    p += text.size();
  };
  size_t slot = 0;
  size_t copied = 0;  // sig bytes before this are written
  // The placeholders in order, eight signature bytes at a time; the ones in
  // "{TS}" itself are none, as it holds no 0x01.
  const auto fill_until = [&](size_t begin, size_t end) {
    for (size_t base = begin; base < end && slot < n; base += 8) {
      uint64_t marks = bytes_equal(load_word(sig.data() + base, std::min<size_t>(8, end - base)),
                                   static_cast<uint8_t>(kValuePlaceholder));
      while (marks != 0 && slot < n) {
        const size_t at = base + first_marked(marks);
        put(sig.substr(copied, at - copied));
        put(values[slot++]);
        copied = at + 1;
        marks &= marks - 1;
      }
    }
    put(sig.substr(copied, end - copied));
    copied = end;
  };
  fill_until(0, ts_pos);
  put(ts_text);
  copied = ts_pos + kTsPlaceholder.size();
  fill_until(copied, sig.size());
  out.resize(static_cast<size_t>(p - start));
  return slot >= n;
}

// Under the context's lock: the template of a HEART or DIFF of template tid
// and the slots a DIFF changes (views into body). Nothing has changed yet.
// Whether the signature can take the values is for the caller to check
// (rebuildable or build_line), as is the size of the line (fits). Inlined
// into both callers: it runs once per received packet.
[[gnu::always_inline]] inline Result<Template *, ReceiveError> find_template(
    FusionContext &ctx, uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view body,
    DiffChanges &changes) {
  if (cmd != BQ_CMD_HEART && cmd != BQ_CMD_DIFF) return failure(ReceiveError::kUnknownCommand);
  const auto dev_it = ctx.devices.find(aid);
  if (dev_it == ctx.devices.end()) return failure(ReceiveError::kUnknownTemplate);
  Template *t = dev_it->second.find(tid);
  if (t == nullptr || !t->vals) return failure(ReceiveError::kUnknownTemplate);
  if (cmd == BQ_CMD_DIFF && !read_diff_body(body, t->vals->size(), changes))
    return failure(ReceiveError::kBadDiffBody);
  return t;
}

// The bytes of the template's values once changes are made.
size_t changed_value_bytes(const StoredValues &stored, const DiffChanges &changes) {
  const PackedValues values = stored.packed();
  size_t bytes = values.bytes().size();
  for (size_t k = 0; k < changes.count; ++k)
    bytes = bytes - values[changes.items[k].slot].size() + changes.items[k].size;
  return bytes;
}

// Only a body read whole and a line that can be rebuilt whole change the
// stored values.
void commit(Template &t, const DiffChanges &changes) {
  for (size_t k = 0; k < changes.count; ++k)
    t.vals->set(changes.items[k].slot, changes.items[k].value());
}

// The signature and the stored values copied into scratch.parts, as the
// line's parts.
void copy_parts(const Template &t, ReceiveScratch &scratch, ReceivedLine &received) {
  const std::string_view packed = t.vals->packed().buffer();
  scratch.parts.resize(t.sig.size() + packed.size());
  char *const p = scratch.parts.data();
  copy_text(p, t.sig.data(), t.sig.size());
  copy_text(p + t.sig.size(), packed.data(), packed.size());
  received.sig = std::string_view(p, t.sig.size());
  received.values = PackedValues(p + t.sig.size(), t.vals->size());
}

}  // namespace

Result<std::string_view, ReceiveError> receive_full_line(FusionContext &ctx, uint32_t aid,
                                                         uint32_t tid, std::string_view body,
                                                         std::string_view registry_root) {
  std::string_view text = is_valid_utf8(body) ? body : std::string_view();
  const bool within = line_within_limits(text);
  std::optional<DecomposedLine> decomposed;
  if (within)
    if (auto d = decompose_line(text)) decomposed = std::move(*d);
  // An unusable context answers nothing, whatever the line.
  GuardedMutex::Hold hold(ctx.lock);
  if (!hold.usable()) return failure(ReceiveError::kLockUnusable);
  if (!within) return failure(ReceiveError::kLineTooLong);
  if (decomposed) {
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
  // The sender's raw line may carry the device address before its first
  // ';'. A rebuilt line never does (its template was made without it), so
  // its own ';' characters stay and it gives the same fact as the FULL.
  return line_after_prefix(text);
}

Result<ReceivedLine, ReceiveError> receive_packet(FusionContext &ctx, const ReadPacket &packet,
                                                  std::string_view registry_root,
                                                  ReceiveScratch &scratch) {
  const PacketHeader &h = packet.header;
  ReceivedLine received;
  received.cmd = h.base_cmd;
  received.timestamp_raw = h.timestamp_raw;
  switch (h.base_cmd) {
    case BQ_CMD_FULL: {
      const auto text = receive_full_line(ctx, h.source_aid, h.tid, packet.body, registry_root);
      if (!text) return failure(text.error());
      received.text = *text;
      received.built = true;
      return received;
    }
    case BQ_CMD_HEART:
    case BQ_CMD_DIFF: {
      const auto step = ctx.lock.locked([&](bool usable) -> Result<void, ReceiveError> {
        if (!usable) return failure(ReceiveError::kLockUnusable);
        if (!registry_root.empty()) registry_load(ctx, h.source_aid, registry_root);
        DiffChanges changes;
        const auto t = find_template(ctx, h.source_aid, h.base_cmd, h.tid, packet.body, changes);
        if (!t) return failure(t.error());
        const size_t n = (*t)->vals->size();
        if (!(*t)->rebuildable(n)) return failure(ReceiveError::kNotRebuildable);
        if (rebuilt_size((*t)->sig, kTimestampTextLength, changed_value_bytes(*(*t)->vals, changes),
                         n) > kMaxLineBytes)
          return failure(ReceiveError::kLineTooLong);
        commit(**t, changes);
        copy_parts(**t, scratch, received);
        if (h.base_cmd == BQ_CMD_DIFF && !registry_root.empty())
          registry_save(ctx, h.source_aid, registry_root);
        return {};
      });
      if (!step) return failure(step.error());
      return received;
    }
    default:
      return failure(ReceiveError::kUnknownCommand);
  }
}

std::string_view line_text(ReceivedLine &received, ReceiveScratch &scratch) {
  if (!received.built) {
    char ts[kTimestampTextLength];
    write_timestamp_text(received.timestamp_raw, ts);
    // Cannot fail: receive_packet gives only parts that rebuild.
    (void)build_line(received.sig, std::string_view(ts, sizeof ts), received.values, scratch.line);
    received.text = scratch.line;
    received.built = true;
  }
  return received.text;
}

Result<std::string_view, ReceiveError> receive_state_line(FusionContext &ctx, uint32_t aid,
                                                          uint8_t cmd, uint32_t tid,
                                                          std::string_view ts_text,
                                                          std::string_view body,
                                                          ReceiveScratch &scratch) {
  const auto step = ctx.lock.locked([&](bool usable) -> Result<void, ReceiveError> {
    if (!usable) return failure(ReceiveError::kLockUnusable);
    DiffChanges changes;
    const auto t = find_template(ctx, aid, cmd, tid, body, changes);
    if (!t) return failure(t.error());
    if (!(*t)->rebuildable((*t)->vals->size())) return failure(ReceiveError::kNotRebuildable);
    commit(**t, changes);
    (void)build_line((*t)->sig, ts_text, (*t)->vals->packed(), scratch.line);  // cannot fail now
    return {};
  });
  if (!step) return failure(step.error());
  return std::string_view(scratch.line);
}

}  // namespace nucore
