// Fusion state handles: fusion contexts held by handle instead of by ctx_id.
// They never expire, are never evicted and never touch registry files; their
// inputs are binary records carrying a line already split into signature and
// values, or a packet already split into header fields and body.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/handle_table.hpp"
#include "common/result.hpp"
#include "store/device_templates.hpp"

namespace nucore {

class ByteReader;

// Handles start at 1000000; a failing create still consumes its number.
using FusionStateTable = HandleTable<FusionContext, 1000000>;

[[nodiscard]] FusionStateTable &fusion_state_table();

// Why a binary input record was refused.
enum class StateInputError : uint8_t {
  kTruncated,      // it ends inside a field
  kTrailingBytes,  // bytes follow its last field
};

// Seed: u32 aid, u32 template count, then per template u32 tid, u32 sig
// length, sig, u32 value count, values (u32 length + bytes). next_tid is the
// largest seeded tid + 1 (stopping at the largest id), or 1 without templates.
struct SeedInput {
  uint32_t aid = 0;
  DeviceTemplates record;
};
[[nodiscard]] Result<SeedInput, StateInputError> parse_seed(std::span<const uint8_t> input);

// Apply: u32 aid, u8 force flag, u32 sig length, sig, u32 value count, values.
// Views point into the input.
struct ApplyInput {
  uint32_t aid = 0;
  bool force_full = false;
  std::string_view sig;
  std::vector<std::string_view> vals;
};
[[nodiscard]] Result<ApplyInput, StateInputError> parse_apply(std::span<const uint8_t> input);

// Receive-apply: u32 aid, u8 command, u32 tid, u32 ts length, ts, u32 body
// length, body. Views point into the input.
struct ReceiveApplyInput {
  uint32_t aid = 0;
  uint8_t cmd = 0;
  uint32_t tid = 0;
  std::string_view ts_text;
  std::string_view body;
};
[[nodiscard]] Result<ReceiveApplyInput, StateInputError> parse_receive_apply(
    std::span<const uint8_t> input);

// Reads `count` length-prefixed byte strings. Reserves no more entries than
// the remaining input can hold (each takes at least 4 bytes).
[[nodiscard]] Result<void, StateInputError> read_value_list(ByteReader &reader, uint32_t count,
                                                            std::vector<std::string_view> &out);

}  // namespace nucore
