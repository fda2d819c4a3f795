// The receiving half of fusion: a FULL packet teaches a device's template and
// values; HEART and DIFF packets are applied to the stored template to give
// back the sender's compact line.
//
// A received line comes back as its parts: the template's signature and the
// values (copied out of the context, the DIFF's changes applied) and the
// timestamp, so a caller that can use the parts (a fact written from a plan
// of the signature) never builds the line; line_text builds it on demand.
// The context's lock is held only while the template is found, the parts
// copied and the stored values changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/packed_values.hpp"
#include "common/result.hpp"
#include "frame/packet.hpp"
#include "line/decompose.hpp"
#include "store/device_templates.hpp"

namespace nucore {

enum class ReceiveError : uint8_t {
  kLockUnusable,
  kUnknownCommand,
  kLineTooLong,      // a FULL line past the line limits, or a line rebuilt past them
  kUnknownTemplate,  // no such device, template or stored values
  kBadDiffBody,
  kNotRebuildable,  // a signature without "{TS}" or with fewer placeholders than values
};

// The thread's buffers of a received line, reused from packet to packet.
struct ReceiveScratch {
  std::string parts;  // the signature and the values, copied out
  std::string line;   // a line built by line_text
};

struct ReceivedLine {
  uint8_t cmd = 0;  // BQ_CMD_FULL, BQ_CMD_HEART or BQ_CMD_DIFF
  uint64_t timestamp_raw = 0;
  // A FULL's line as sent, without the address prefix before its first ';'
  // (a view into the packet); for HEART and DIFF the line once built.
  std::string_view text;
  bool built = false;  // text holds the line
  // HEART and DIFF: views into the scratch.
  std::string_view sig;
  PackedValues values;
};

// Receives one packet of device header.source_aid. FULL: a line within the
// limits is decomposed and, when it decomposes, installed under the
// sender's template id (loading and saving the device's registry file when
// registry_root is given); a line that does not decompose is still given
// back, and stores nothing. Any command fails with kLockUnusable when the
// context's lock is unusable. HEART and DIFF: the device's registry file is
// loaded, the line's parts taken from the stored template with a DIFF's
// changes, which also become the stored values (and the file is saved after
// a DIFF). A failure changes nothing.
[[nodiscard]] Result<ReceivedLine, ReceiveError> receive_packet(FusionContext &ctx,
                                                                const ReadPacket &packet,
                                                                std::string_view registry_root,
                                                                ReceiveScratch &scratch);

// The FULL half of receive_packet: line (the packet's body) of device aid
// installed under template tid; gives the line without its address prefix.
[[nodiscard]] Result<std::string_view, ReceiveError> receive_full_line(
    FusionContext &ctx, uint32_t aid, uint32_t tid, std::string_view line,
    std::string_view registry_root);

// The line of received, built into scratch.line when only its parts are held.
[[nodiscard]] std::string_view line_text(ReceivedLine &received, ReceiveScratch &scratch);

// The line of a HEART (127) or DIFF (170) of a fusion state, its timestamp
// given as text (put in place of "{TS}" as it is), without registry files or
// a line limit. The command is taken as given: secure variants fail.
[[nodiscard]] Result<std::string_view, ReceiveError> receive_state_line(
    FusionContext &ctx, uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view ts_text,
    std::string_view body, ReceiveScratch &scratch);

}  // namespace nucore
