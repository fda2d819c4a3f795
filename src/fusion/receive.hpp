// The receiving half of fusion: a FULL packet teaches a device's template and
// values; HEART and DIFF packets are applied to the stored template to
// rebuild the sender's compact line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fusion/device_templates.hpp"

namespace nucore {

// A DIFF carries at most 128 slots.
inline constexpr size_t kMaxDiffSlots = 128;

// Stores the template and values of a FULL packet's line under the sender's
// template id. Decomposes the line first, then under the context's lock loads
// the device's registry file, installs and saves (registry_root empty: memory
// only). An undecomposable line or an unusable lock stores nothing.
void install_full_template(FusionContext &ctx, uint32_t aid, uint32_t tid, std::string_view line,
                           std::string_view registry_root);

// Rebuilds the line of a HEART (127) or DIFF (170) packet from the device's
// template tid, replacing the slots a DIFF flags. The caller holds the
// context's lock (and has loaded the device's registry file). Any other
// command, an unknown device, template or value list, a malformed DIFF body or
// a signature without "{TS}" or with fewer placeholders than values fails and
// leaves the stored values as they were.
[[nodiscard]] std::optional<std::string> fusion_receive_apply(FusionContext &ctx, uint32_t aid,
                                                              uint8_t cmd, uint32_t tid,
                                                              std::string_view ts_text,
                                                              std::string_view body);

}  // namespace nucore
