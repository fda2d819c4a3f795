// Fusion state handles: create, free, seed, apply and receive-apply.
#include "abi/deliver.hpp"
#include "brenvolquist_nucore.h"
#include "fusion/encoder.hpp"
#include "fusion/fusion_state.hpp"
#include "fusion/receive.hpp"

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
  std::string update;
  {
    nucore::GuardedMutex::Hold hold(state->lock);
    if (!hold.usable()) return 0;
    update = nucore::fusion_update_bytes(
        nucore::encode_update(*state, apply->aid, apply->force_full, apply->sig, apply->vals));
  }
  return nucore::deliver(update, out, capacity);
}

int32_t bq_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t *input, size_t len,
                                         uint8_t *out, size_t capacity) noexcept {
  const auto state = state_for(handle, input, len);
  if (!state) return 0;
  const auto in = nucore::parse_receive_apply({input, len});
  if (!in) return 0;
  std::optional<std::string> line;
  {
    nucore::GuardedMutex::Hold hold(state->lock);
    if (!hold.usable()) return 0;
    // The command byte is taken as given: secure variants are not folded.
    line = nucore::fusion_receive_apply(*state, in->aid, in->cmd, in->tid, in->ts_text, in->body);
  }
  if (!line) return 0;
  return nucore::deliver(*line, out, capacity);
}

}  // extern "C"
