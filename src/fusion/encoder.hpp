// The sending half of fusion: given a device's line as signature and values,
// decide what the receiver must learn (the whole line, nothing but the
// timestamp, or the changed values) against the device's templates, keeping
// template ids and last values up to date.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "brenvolquist_nucore.h"
#include "fusion/diff_body.hpp"
#include "store/device_templates.hpp"

namespace nucore {

struct FusionUpdate {
  uint8_t cmd = 0;  // BQ_CMD_FULL, BQ_CMD_HEART or BQ_CMD_DIFF
  uint32_t tid = 0;
  // BQ_FLAG_NEW_TEMPLATE: the signature got a new template id;
  // BQ_FLAG_VALUES_STORED: the stored last values changed;
  // BQ_FLAG_FULL: a FULL, whose body is the whole line.
  uint8_t flags = 0;
  // The DIFF body: change mask of ceil(n / 8) bytes (slot j is bit j of the
  // mask read as one big-endian number), then per changed slot in ascending
  // order a length byte and the value. Empty for FULL and HEART.
  std::string payload;
};

// For a caller that encodes many lines under one hold of the context's lock
// (a batch): the devices and signatures met last, with their template ids.
// Valid only while the lock is held and nothing but encode_update (and
// loading absent devices) touches the context.
struct EncodeCache {
  struct Entry {
    uint32_t aid = 0;
    DeviceTemplates *record = nullptr;  // records never move in their map
    std::string sig;
    uint32_t tid = 0;
  };
  std::array<Entry, 8> entries;
  size_t next = 0;  // the entry a new device replaces
};

// Encodes one line of device aid. The caller holds ctx's lock.
//  - new signature: a new template id (next_tid);
//  - value count differs from the stored one, or force_full: CMD_FULL (with
//    FLAG_VALUES_STORED when the values differ);
//  - a new template whose line has no values: CMD_FULL, so the receiver learns it;
//  - no value changed: CMD_HEART;
//  - otherwise CMD_DIFF, or CMD_FULL when a DIFF cannot carry the change
//    (a changed slot at 128 or beyond, or a changed value over 255 bytes).
// Never fails. Signature and values are copied only when stored. With a
// cache, devices and signatures met before under the same hold of the lock
// are found again without a lookup; the result and effects are the same.
[[nodiscard]] FusionUpdate encode_update(FusionContext &ctx, uint32_t aid, bool force_full,
                                         std::string_view sig,
                                         std::span<const std::string_view> vals,
                                         EncodeCache *cache = nullptr);

// The record form: u8 command, u32 tid, u8 flags, u32 payload length, payload
// (integers big-endian).
[[nodiscard]] std::string fusion_update_bytes(const FusionUpdate &update);

}  // namespace nucore
