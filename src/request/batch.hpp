// The batch pipeline: many binary facts compressed, fused and framed in one
// call, with one compressor lookup, one context lookup and one context lock.
//
// Request (big-endian): u64 compressor handle, u64 ctx_id, u32 item count,
// u32 root length L, L bytes of registry_root, then items: u32 src_aid,
// u8 force_full, u32 fact length n, n bytes of FactRecord.
// Result: u32 item count (as declared), then one entry per processed item:
// u32 length + packet, length 0 for an item that produced no packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fusion/context_table.hpp"

namespace nucore {

inline constexpr size_t kBatchHeaderBytes = 24;
inline constexpr size_t kBatchItemHeaderBytes = 9;

// The BatchResult bytes, or nothing when the batch cannot start (short
// request, root length past the end, unknown compressor, no usable context).
// context: the thread's context cache (null: none).
[[nodiscard]] std::optional<std::string> run_batch(std::span<const uint8_t> request,
                                                   ContextCache *context);

}  // namespace nucore
