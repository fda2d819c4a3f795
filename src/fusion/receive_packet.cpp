#include "fusion/receive_packet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/byte_scan.hpp"
#include "common/text_appender.hpp"
#include "common/utf8.hpp"
#include "fusion/diff_body.hpp"
#include "line/timestamp_text.hpp"
#include "store/registry_file.hpp"

namespace nucore {
namespace {

// True when sig holds "{TS}" and a placeholder for each of n values.
bool rebuildable(std::string_view sig, size_t n) {
  if (sig.find(kTsPlaceholder) == std::string_view::npos) return false;
  size_t placeholders = 0;
  for (size_t base = 0; base < sig.size() && placeholders < n; base += 8) {
    const uint64_t marks =
        bytes_equal(load_word(sig.data() + base, std::min<size_t>(8, sig.size() - base)),
                    static_cast<uint8_t>(kValuePlaceholder));
    placeholders += static_cast<size_t>(std::popcount(marks));
  }
  return placeholders >= n;
}

// One left-to-right pass over a rebuildable signature: the first "{TS}"
// becomes ts_text and each 0x01 byte, in order, the next value. Inserted
// texts are never searched; placeholders left over stay. The line replaces
// out's content.
void build_line(std::string_view sig, std::string_view ts_text,
                std::span<const std::string_view> values, std::string &out) {
  const size_t ts_pos = sig.find(kTsPlaceholder);
  const size_t n = values.size();
  out.clear();
  TextAppender line(out);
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
        line.put(sig.substr(copied, at - copied));
        line.put(values[slot++]);
        copied = at + 1;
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
}

// The size of the line build_line makes: each value takes the place of one
// placeholder byte and the timestamp that of "{TS}". Counted before any
// byte is written, so a template whose values grew (DIFF after DIFF) past
// the line limit costs no more than this sum.
size_t rebuilt_size(std::string_view sig, size_t ts_size,
                    std::span<const std::string_view> values) {
  size_t size = sig.size() + ts_size;
  for (const std::string_view v : values) size += v.size();
  const size_t replaced = kTsPlaceholder.size() + values.size();
  return size > replaced ? size - replaced : 0;
}

// Under the context's lock: the parts of the line of a HEART or DIFF of
// template tid, copied into scratch, the DIFF's changes taking their slots
// (views into body) and then becoming the stored values. Nothing changes on
// failure. Gives the signature's copy.
Result<std::string_view, ReceiveError> take_parts(FusionContext &ctx, uint32_t aid, uint8_t cmd,
                                                  uint32_t tid, std::string_view body,
                                                  size_t ts_size, size_t max_line,
                                                  ReceiveScratch &scratch) {
  if (cmd != BQ_CMD_HEART && cmd != BQ_CMD_DIFF) return failure(ReceiveError::kUnknownCommand);
  const auto dev_it = ctx.devices.find(aid);
  if (dev_it == ctx.devices.end()) return failure(ReceiveError::kUnknownTemplate);
  Template *t = dev_it->second.find(tid);
  if (t == nullptr || !t->vals) return failure(ReceiveError::kUnknownTemplate);
  StoredValues &stored = *t->vals;
  const size_t n = stored.size();

  DiffChanges changes;
  if (cmd == BQ_CMD_DIFF && !read_diff_body(body, n, changes))
    return failure(ReceiveError::kBadDiffBody);
  if (!rebuildable(t->sig, n)) return failure(ReceiveError::kNotRebuildable);

  // The signature and the stored values in one buffer, sized first so the
  // views stay put.
  size_t bytes = t->sig.size();
  for (size_t j = 0; j < n; ++j) bytes += stored[j].size();
  std::string &parts = scratch.parts;
  parts.resize(bytes);
  char *p = parts.data();
  const auto copy = [&p](std::string_view text) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    const std::string_view at(p, text.size());
    p += text.size();
    return at;
  };
  const std::string_view sig = copy(t->sig);
  scratch.values.resize(n);
  for (size_t j = 0; j < n; ++j) scratch.values[j] = copy(stored[j]);
  for (size_t k = 0; k < changes.count; ++k)
    scratch.values[changes.items[k].slot] = changes.items[k].value();
  if (rebuilt_size(sig, ts_size, scratch.values) > max_line)
    return failure(ReceiveError::kLineTooLong);
  // Only a body read whole and a line that can be rebuilt whole change the
  // stored values.
  for (size_t k = 0; k < changes.count; ++k)
    stored.set(changes.items[k].slot, changes.items[k].value());
  return sig;
}

}  // namespace

Result<std::string_view, ReceiveError> receive_full_line(FusionContext &ctx, uint32_t aid,
                                                         uint32_t tid, std::string_view body,
                                                         std::string_view registry_root) {
  std::string_view text = is_valid_utf8(body) ? body : std::string_view();
  if (!line_within_limits(text)) return failure(ReceiveError::kLineTooLong);
  if (auto decomposed = decompose_line(text)) {
    GuardedMutex::Hold hold(ctx.lock);
    if (!hold.usable()) return failure(ReceiveError::kLockUnusable);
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
  if (const size_t semi = text.find(';'); semi != std::string_view::npos)
    text.remove_prefix(semi + 1);
  return text;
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
      GuardedMutex::Hold hold(ctx.lock);
      if (!hold.usable()) return failure(ReceiveError::kLockUnusable);
      registry_load(ctx, h.source_aid, registry_root);
      const auto sig = take_parts(ctx, h.source_aid, h.base_cmd, h.tid, packet.body,
                                  kTimestampTextLength, kMaxLineBytes, scratch);
      if (!sig) return failure(sig.error());
      if (h.base_cmd == BQ_CMD_DIFF) registry_save(ctx, h.source_aid, registry_root);
      received.sig = *sig;
      received.values = scratch.values;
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
    build_line(received.sig, std::string_view(ts, sizeof ts), received.values, scratch.line);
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
  std::string_view sig;
  {
    GuardedMutex::Hold hold(ctx.lock);
    if (!hold.usable()) return failure(ReceiveError::kLockUnusable);
    const auto taken = take_parts(ctx, aid, cmd, tid, body, ts_text.size(), SIZE_MAX, scratch);
    if (!taken) return failure(taken.error());
    sig = *taken;
  }
  build_line(sig, ts_text, scratch.values, scratch.line);
  return std::string_view(scratch.line);
}

}  // namespace nucore
