// Fusion state handles: create, free, seed, apply and receive-apply.
#include "abi/deliver.hpp"
#include "brenvolquist_nucore.h"
#include "fusion/fusion_state.hpp"
#include "fusion/receive_packet.hpp"
#include "fusion/send_line.hpp"
#include "request/thread_caches.hpp"

namespace {

// The common prologue: the caller's own reference to the state, or null for
// handle 0, empty input, an unknown handle or an unusable table lock.
std::shared_ptr<nucore::FusionContext> state_for(uint64_t handle, const uint8_t *input,
                                                 size_t len) {
  if (handle == 0 || input == nullptr || len == 0) return nullptr;
  return nucore::fusion_state_table().acquire(handle);
}

}  // namespace

extern "C" {

uint64_t bq_fusion_state_create_v1(void) noexcept {
  auto &table = nucore::fusion_state_table();
  const uint64_t handle = table.next_handle();  // consumed even when the create fails
  return table.insert(handle, std::make_shared<nucore::FusionContext>()) ? handle : 0;
}

int32_t bq_fusion_state_free_v1(uint64_t handle) noexcept {
  return nucore::fusion_state_table().remove(handle) ? 1 : 0;
}

int32_t bq_fusion_state_seed_v1(uint64_t handle, const uint8_t *seed, size_t len) noexcept {
  const auto state = state_for(handle, seed, len);
  if (!state) return 0;
  auto parsed = nucore::parse_seed({seed, len});
  if (!parsed) return 0;
  nucore::GuardedMutex::Hold hold(state->lock);
  if (!hold.usable()) return 0;
  // The seed replaces the device's record whole; other devices are untouched.
  state->devices.insert_or_assign(parsed->aid, std::move(parsed->record));
  return 1;
}

int32_t bq_fusion_state_apply_v1(uint64_t handle, const uint8_t *input, size_t len, uint8_t *out,
                                 size_t capacity) noexcept {
  const auto state = state_for(handle, input, len);
  if (!state) return 0;
  const auto apply = nucore::parse_apply({input, len});
  if (!apply) return 0;
  // A fusion state has no registry files.
  nucore::SendSession session;
  const auto update = nucore::send_update(
      *state, {apply->aid, apply->force_full, apply->sig, apply->vals}, session);
  if (!update) return 0;
  return nucore::deliver(nucore::fusion_update_bytes(*update), out, capacity);
}

int32_t bq_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t *input, size_t len,
                                         uint8_t *out, size_t capacity) noexcept {
  const auto state = state_for(handle, input, len);
  if (!state) return 0;
  const auto in = nucore::parse_receive_apply({input, len});
  if (!in) return 0;
  nucore::ThreadCache<nucore::StateReceiveCache> held;
  nucore::ReceiveScratch &scratch = held.get().line;
  // The command byte is taken as given: secure variants are not folded.
  const auto line =
      nucore::receive_state_line(*state, in->aid, in->cmd, in->tid, in->ts_text, in->body, scratch);
  const int32_t n = line ? nucore::deliver(*line, out, capacity) : 0;
  if (scratch.parts.capacity() > nucore::kScratchKeepBytes ||
      scratch.line.capacity() > nucore::kScratchKeepBytes)
    scratch = nucore::ReceiveScratch{};
  return n;
}

}  // extern "C"
