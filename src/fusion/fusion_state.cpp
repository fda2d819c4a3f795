#include "fusion/fusion_state.hpp"

#include <algorithm>

#include "codec/byte_reader.hpp"

namespace nucore {

FusionStateTable &fusion_state_table() {
  // Never destroyed, like the other process-wide tables: a host thread still
  // calling during process exit must not meet a destroyed table.
  static FusionStateTable *const table = new FusionStateTable;
  return *table;
}

bool read_value_list(ByteReader &reader, uint32_t count, std::vector<std::string_view> &out) {
  out.clear();
  out.reserve(std::min<size_t>(count, reader.remaining() / 4));
  for (uint32_t i = 0; i < count; ++i) {
    const auto value = reader.len_bytes();
    if (!value) return false;
    out.push_back(*value);
  }
  return true;
}

std::optional<SeedInput> parse_seed(std::span<const uint8_t> input) {
  if (input.size() < 8) return std::nullopt;
  ByteReader reader(input);
  SeedInput seed;
  seed.aid = *reader.u32();
  const uint32_t count = *reader.u32();
  DeviceTemplates &record = seed.record;
  std::vector<std::string_view> vals;
  std::vector<std::pair<uint32_t, std::string_view>> entries;  // tid and signature, in order
  uint32_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const auto tid = reader.u32();
    if (!tid) return std::nullopt;
    const auto sig = reader.len_bytes();
    if (!sig) return std::nullopt;
    const auto value_count = reader.u32();
    if (!value_count || !read_value_list(reader, *value_count, vals)) return std::nullopt;
    record.sig_by_tid.insert_or_assign(*tid, std::string(*sig));
    record.last_vals_by_tid.insert_or_assign(*tid, ValueList(vals.begin(), vals.end()));
    entries.emplace_back(*tid, *sig);
    largest = std::max(largest, *tid);
  }
  if (!reader.at_end()) return std::nullopt;
  // For the same tid the later entry wins. A signature names the tid of its
  // last entry that still holds it, never an id that a later entry gave
  // another signature (the device would encode its line under a template
  // that a receiver rebuilds as another line).
  for (const auto &[tid, sig] : entries)
    if (record.sig_by_tid.at(tid) == sig) record.tid_by_sig.insert_or_assign(std::string(sig), tid);
  // Unlike a new or loaded record, a seeded one has no floor of 24.
  record.next_tid = count == 0 ? 1 : tid_successor(largest);
  return seed;
}

std::optional<ApplyInput> parse_apply(std::span<const uint8_t> input) {
  if (input.size() < 9) return std::nullopt;
  ByteReader reader(input);
  ApplyInput apply;
  apply.aid = *reader.u32();
  apply.force_full = *reader.u8() != 0;
  const auto sig = reader.len_bytes();
  if (!sig) return std::nullopt;
  apply.sig = *sig;
  const auto count = reader.u32();
  if (!count || !read_value_list(reader, *count, apply.vals) || !reader.at_end())
    return std::nullopt;
  return apply;
}

std::optional<ReceiveApplyInput> parse_receive_apply(std::span<const uint8_t> input) {
  if (input.size() < 9) return std::nullopt;
  ByteReader reader(input);
  ReceiveApplyInput in;
  in.aid = *reader.u32();
  in.cmd = *reader.u8();
  in.tid = *reader.u32();
  const auto ts = reader.len_bytes();
  if (!ts) return std::nullopt;
  const auto body = reader.len_bytes();
  if (!body || !reader.at_end()) return std::nullopt;
  in.ts_text = *ts;
  in.body = *body;
  return in;
}

}  // namespace nucore
