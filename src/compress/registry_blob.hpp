// The registry blob a host builds a compressor from (all big-endian):
//   u32 scale_exp (at most 18), u8 ts_to_ms (non-zero = on),
//   u32 unit pair count, per pair a LenString name and a LenString code,
//   u32 state pair count, state pairs likewise, and nothing after them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "compress/compressor.hpp"

namespace nucore {

inline constexpr uint32_t kMaxScaleExp = 18;  // 10^18 is the largest power of ten in int64

// The compressor of a well-formed blob; nothing for a malformed one. Names are
// folded to ASCII lower case; of two pairs with the same folded name the later
// one wins.
[[nodiscard]] std::optional<Compressor> read_registry_blob(std::span<const uint8_t> blob);

}  // namespace nucore
