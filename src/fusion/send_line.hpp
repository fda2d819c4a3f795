// The sending step for one decomposed line, shared by the run request and
// the batch pipeline. It comes in two halves so the context lock covers
// exactly the template work:
//
//   if (!ts_text_frames(line.ts_text)) -> fail, nothing touched
//   { lock ctx;  update = send_line_locked(ctx, aid, force_full, line, root); }
//   packet = frame_update(update, aid, raw_input, line.ts_text);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/packet.hpp"
#include "fusion/encoder.hpp"
#include "line/decompose.hpp"
#include "store/device_templates.hpp"

namespace nucore {

// True when ts_text can be framed: strict URL-safe Base64 (no padding, zero
// unused bits) of at least 6 bytes.
[[nodiscard]] bool ts_text_frames(std::string_view ts_text);

// The caller holds ctx's lock. Loads the device's registry file when the
// context does not hold the device yet, encodes the line, and saves the file
// when templates or values changed. An empty registry_root means no files.
[[nodiscard]] FusionUpdate send_line_locked(FusionContext &ctx, uint32_t aid, bool force_full,
                                            const DecomposedLine &line,
                                            std::string_view registry_root);
[[nodiscard]] FusionUpdate send_line_locked(FusionContext &ctx, uint32_t aid, bool force_full,
                                            const DecomposedView &line,
                                            std::string_view registry_root);

// Outside the lock: the packet for an update, with raw_input (the whole
// line as given, address prefix included) as the body of a FULL. Nothing
// when the template id is above 255 or ts_text cannot be framed.
[[nodiscard]] std::optional<std::string> frame_update(const FusionUpdate &update, uint32_t aid,
                                                      std::string_view raw_input,
                                                      std::string_view ts_text);

// The same packet appended to out; false (out unchanged) where frame_update
// gives nothing.
[[nodiscard]] bool append_framed_update(std::string &out, const FusionUpdate &update, uint32_t aid,
                                        std::string_view raw_input, std::string_view ts_text);
// The same with the timestamp bytes already taken from ts_text (ts_bytes_of).
[[nodiscard]] bool append_framed_update(std::string &out, const FusionUpdate &update, uint32_t aid,
                                        std::string_view raw_input,
                                        std::span<const uint8_t, kPacketTsBytes> ts);

}  // namespace nucore
