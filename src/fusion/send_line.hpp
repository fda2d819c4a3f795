// The sending step for one line of a device, the one path of the run
// request, the batch and the fusion state handles:
//
//   ts = outgoing_timestamp(line)               fails before anything changes
//   send_line(ctx, line, session, out)          under the context's lock:
//       load the device's registry file when absent, encode the line, save
//       the file (or note the device for save_deferred); then, outside the
//       lock, frame the packet into out
//   save_deferred(ctx, session)                 a batch, once at its end
//
// A fusion state handle wants the update itself and calls send_update, the
// locked half of send_line. The lock is taken here, except for a session
// whose caller already holds it (a batch holds it for all its lines).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "fusion/encoder.hpp"
#include "line/decompose.hpp"
#include "store/device_templates.hpp"

namespace nucore {

enum class SendError : uint8_t {
  kTimestampUnframable,  // the line's timestamp text is no packet timestamp
  kLockUnusable,
  kTemplateIdTooLarge,  // the template stays registered; no packet is framed
};

// One line of device aid, split into signature and values.
struct OutgoingLine {
  uint32_t aid = 0;
  bool force_full = false;
  std::string_view sig;
  std::span<const std::string_view> vals;
};

// How a run of lines treats the lock, registry files and template lookups.
struct SendSession {
  std::string_view registry_root;  // empty: no files
  bool lock_held = false;          // the caller holds the context's lock
  // Saves are deferred: the devices whose file must be rewritten are
  // gathered in `changed` and written once by save_deferred.
  bool defer_saves = false;
  std::vector<uint32_t> changed;
  EncodeCache *templates = nullptr;  // only while the caller holds the lock
};

// The six timestamp bytes of the line's ts_text (as a 48-bit value): the
// value the split knew, or else read from the text; fails unless ts_text is
// strict URL-safe Base64 of at least six bytes.
[[nodiscard]] Result<uint64_t, SendError> outgoing_timestamp(const DecomposedView &line);

// The update of line under the context's lock, with the registry work of
// the session.
[[nodiscard]] Result<FusionUpdate, SendError> send_update(FusionContext &ctx,
                                                          const OutgoingLine &line,
                                                          SendSession &session);

// send_update, then the packet appended to out outside the lock, with
// raw_input (the whole line as given, address prefix included) as the body
// of a FULL. On failure out is unchanged.
[[nodiscard]] Result<void, SendError> send_line(FusionContext &ctx, const OutgoingLine &line,
                                                uint64_t timestamp_raw, std::string_view raw_input,
                                                SendSession &session, std::string &out);

// Writes the file of each device a deferred session noted, once, with its
// state now. The caller holds the context's lock.
void save_deferred(FusionContext &ctx, SendSession &session);

}  // namespace nucore
