// The receiving half of fusion: a FULL packet teaches a device's template and
// values; HEART and DIFF packets are applied to the stored template to
// rebuild the sender's compact line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "line/decompose.hpp"
#include "store/device_templates.hpp"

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

// A receiver of the parts a HEART or DIFF line is made of, for a caller that
// can use them without the line: take gets the template signature and the
// line's values (the stored ones with the DIFF's changes, in slot order) and
// returns true when it has used them.
class LineParts {
 public:
  static constexpr size_t kMaxValues = 64;  // longer value lists are not offered
  virtual ~LineParts() = default;
  [[nodiscard]] virtual bool take(std::string_view sig,
                                  std::span<const std::string_view> values) = 0;
};

// The same with the line written into line (its content replaced); false
// where fusion_receive_apply gives nothing (line then holds no meaning).
// With parts, the line's parts are offered first: when parts takes them,
// *taken is set and the line is not built; the stored values change alike.
// A line that would be longer than max_line fails (fusion_receive_apply
// sets no limit: a fusion state's templates are seeded by its host).
[[nodiscard]] bool fusion_receive_apply_into(FusionContext &ctx, uint32_t aid, uint8_t cmd,
                                             uint32_t tid, std::string_view ts_text,
                                             std::string_view body, std::string &line,
                                             LineParts *parts = nullptr, bool *taken = nullptr,
                                             size_t max_line = kMaxLineBytes);

}  // namespace nucore
