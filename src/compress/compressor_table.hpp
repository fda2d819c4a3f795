// The process-wide compressor handles: the first compressor of a process gets
// handle 1, and only an accepted blob draws a number.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/handle_table.hpp"
#include "compress/compressor.hpp"

namespace nucore {

using CompressorTable = HandleTable<const Compressor, 1>;

// Created on first use, lives until the process ends.
[[nodiscard]] CompressorTable &compressor_table();

// The handle of a compressor built from blob, or 0 when the blob is rejected
// (no number drawn) or the table's lock is unusable (the number is lost).
[[nodiscard]] uint64_t create_compressor(std::span<const uint8_t> blob);

// True when the handle was live and has been removed.
[[nodiscard]] bool free_compressor(uint64_t handle);

// The caller's own reference to the compressor, or null for 0 and unknown
// handles. The table lock is released before this returns.
[[nodiscard]] std::shared_ptr<const Compressor> acquire_compressor(uint64_t handle);

}  // namespace nucore
