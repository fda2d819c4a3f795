/*
 * Encodes one outgoing line of a device under the fusion context's lock and, for send_line, frames
 * the result as a packet afterwards. send_update and send_line both take the lock through
 * take_lock and then share send_locked, which loads the device's registry, encodes, and either
 * saves the registry file at once or records the device in session.changed. save_deferred later
 * writes each recorded device once. send_line releases the lock before append_packet, so framing
 * never runs locked.
 */
#include "fusion/send_line.hpp"

#include <algorithm>
#include <optional>

#include "frame/packet.hpp"
#include "line/timestamp_text.hpp"
#include "store/registry_file.hpp"

namespace nucore {
namespace {

FusionUpdate send_locked(FusionContext &ctx, const OutgoingLine &line, SendSession &session) {
  registry_load(ctx, line.aid, session.registry_root);
  FusionUpdate update =
      encode_update(ctx, line.aid, line.force_full, line.sig, line.vals, session.templates);
  // The registry file changes only when the update registered a template or stored values; any
  // other update is returned without a save or a note.
  if ((update.flags & (BQ_FLAG_NEW_TEMPLATE | BQ_FLAG_VALUES_STORED)) == 0) return update;
  if (!session.defer_saves) {
    registry_save(ctx, line.aid, session.registry_root);
  } else if (!session.registry_root.empty() &&
             (session.changed.empty() || session.changed.back() != line.aid)) {
    session.changed.push_back(line.aid);
  }
  return update;
}

// Takes the context's lock into hold unless the session holds it; false when
// the lock is unusable.
bool take_lock(FusionContext &ctx, const SendSession &session,
               std::optional<GuardedMutex::Hold> &hold) {
  if (session.lock_held) return true;
  // The hold lives in the caller's optional, so the lock stays held until the caller resets it or
  // returns.
  hold.emplace(ctx.lock);
  return hold->usable();
}

}  // namespace

Result<uint64_t, SendError> outgoing_timestamp(const DecomposedView &line) {
  // A timestamp already known from the split is used without reading ts_text again.
  if (line.timestamp) return *line.timestamp;
  const auto ts = read_timestamp_text(line.ts_text);
  if (!ts) return failure(SendError::kTimestampUnframable);
  return *ts;
}

Result<FusionUpdate, SendError> send_update(FusionContext &ctx, const OutgoingLine &line,
                                            SendSession &session) {
  std::optional<GuardedMutex::Hold> hold;
  if (!take_lock(ctx, session, hold)) return failure(SendError::kLockUnusable);
  return send_locked(ctx, line, session);
}

Result<void, SendError> send_line(FusionContext &ctx, const OutgoingLine &line,
                                  uint64_t timestamp_raw, std::string_view raw_input,
                                  SendSession &session, std::string &out) {
  std::optional<GuardedMutex::Hold> hold;
  if (!take_lock(ctx, session, hold)) return failure(SendError::kLockUnusable);
  const FusionUpdate update = send_locked(ctx, line, session);
  hold.reset();  // the packet is framed outside the lock
  const std::string_view body =
      (update.flags & BQ_FLAG_FULL) ? raw_input : std::string_view(update.payload);
  if (!append_packet(out, update.cmd, line.aid, update.tid, timestamp_raw, body))
    return failure(SendError::kTemplateIdTooLarge);
  return {};
}

void save_deferred(FusionContext &ctx, SendSession &session) {
  std::vector<uint32_t> &changed = session.changed;
  // Sorting before unique removes duplicates that were not adjacent, e.g. changed {7, 3, 7}
  // becomes {3, 7}, so each file is written once.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  registry_save_all(ctx, changed, session.registry_root);
  changed.clear();
}

}  // namespace nucore
