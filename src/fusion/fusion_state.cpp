#include "fusion/fusion_state.hpp"

#include <algorithm>

#include "common/byte_reader.hpp"

namespace nucore {

FusionStateTable &fusion_state_table() {
  // Never destroyed, like the other process-wide tables: a host thread still
  // calling during process exit must not meet a destroyed table.
  static FusionStateTable *const table = new FusionStateTable;
  return *table;
}

Result<void, StateInputError> read_value_list(ByteReader &reader, uint32_t count,
                                              std::vector<std::string_view> &out) {
  out.clear();
  out.reserve(std::min<size_t>(count, reader.remaining() / 4));
  for (uint32_t i = 0; i < count; ++i) {
    const auto value = reader.len_bytes();
    if (!value) return failure(StateInputError::kTruncated);
    out.push_back(*value);
  }
  return {};
}

Result<SeedInput, StateInputError> parse_seed(std::span<const uint8_t> input) {
  if (input.size() < 8) return failure(StateInputError::kTruncated);
  ByteReader reader(input);
  SeedInput seed;
  seed.aid = *reader.u32();
  const uint32_t count = *reader.u32();
  // Every entry is read before any is taken; its values are views into the
  // input, from `first` on in `values`.
  struct Entry {
    uint32_t tid;
    std::string_view sig;
    size_t first;
    size_t count;
  };
  std::vector<Entry> entries;
  std::vector<std::string_view> values, vals;
  IntMap<uint32_t, size_t> last_entry;  // of each tid: the entry that counts (the later wins)
  uint32_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const auto tid = reader.u32();
    if (!tid) return failure(StateInputError::kTruncated);
    const auto sig = reader.len_bytes();
    if (!sig) return failure(StateInputError::kTruncated);
    const auto value_count = reader.u32();
    if (!value_count || !read_value_list(reader, *value_count, vals))
      return failure(StateInputError::kTruncated);
    last_entry.insert_or_assign(*tid, entries.size());
    entries.push_back({*tid, *sig, values.size(), vals.size()});
    values.insert(values.end(), vals.begin(), vals.end());
    largest = std::max(largest, *tid);
  }
  if (!reader.at_end()) return failure(StateInputError::kTrailingBytes);

  DeviceTemplates &record = seed.record;
  std::vector<std::pair<uint32_t, size_t>> counted(last_entry.begin(), last_entry.end());
  std::sort(counted.begin(), counted.end());  // taken in ascending ids: each one appends
  for (const auto &[tid, i] : counted) {
    const Entry &e = entries[i];
    record.set_sig(tid, std::string(e.sig))
        .vals.emplace(std::span(values).subspan(e.first, e.count));
  }
  // A signature names the tid of its last entry that still holds it, never
  // an id that a later entry gave another signature (the device would
  // encode its line under a template that a receiver rebuilds as another
  // line).
  for (const Entry &e : entries)
    if (record.find(e.tid)->sig == e.sig) record.name(e.tid);
  // Unlike a new or loaded record, a seeded one has no floor of 24.
  record.next_tid = count == 0 ? 1 : tid_successor(largest);
  return seed;
}

Result<ApplyInput, StateInputError> parse_apply(std::span<const uint8_t> input) {
  if (input.size() < 9) return failure(StateInputError::kTruncated);
  ByteReader reader(input);
  ApplyInput apply;
  apply.aid = *reader.u32();
  apply.force_full = *reader.u8() != 0;
  const auto sig = reader.len_bytes();
  if (!sig) return failure(StateInputError::kTruncated);
  apply.sig = *sig;
  const auto count = reader.u32();
  if (!count || !read_value_list(reader, *count, apply.vals))
    return failure(StateInputError::kTruncated);
  if (!reader.at_end()) return failure(StateInputError::kTrailingBytes);
  return apply;
}

Result<ReceiveApplyInput, StateInputError> parse_receive_apply(std::span<const uint8_t> input) {
  if (input.size() < 9) return failure(StateInputError::kTruncated);
  ByteReader reader(input);
  ReceiveApplyInput in;
  in.aid = *reader.u32();
  in.cmd = *reader.u8();
  in.tid = *reader.u32();
  const auto ts = reader.len_bytes();
  if (!ts) return failure(StateInputError::kTruncated);
  const auto body = reader.len_bytes();
  if (!body) return failure(StateInputError::kTruncated);
  if (!reader.at_end()) return failure(StateInputError::kTrailingBytes);
  in.ts_text = *ts;
  in.body = *body;
  return in;
}

}  // namespace nucore
