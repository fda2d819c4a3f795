// bq_fusion_run_json_v1 and its second name bq_fusion_relay_json_v1.
#include "abi/deliver.hpp"
#include "brenvolquist_nucore.h"
#include "request/run_request.hpp"
#include "request/thread_caches.hpp"

namespace {

// Shared body of both exports, so they behave identically.
int32_t fusion_run_export(const char *req, size_t len, uint8_t *out, size_t capacity) {
  if (req == nullptr || len == 0) return 0;
  nucore::ThreadCache<nucore::RunCache> held;
  nucore::RunCache &scratch = held.get();
  // The answer and line buffers live in the thread's RunCache and are reused across calls. Either
  // buffer growing past kScratchKeepBytes resets the whole cache afterwards.
  const bool answered = nucore::fusion_run_into(std::string_view(req, len), scratch.answer,
                                                scratch.line, nucore::thread_context_cache());
  // 0 when the request was not answered; otherwise the count rule applies, including a negative
  // size for a short buffer.
  const int32_t n = answered ? nucore::deliver(scratch.answer, out, capacity) : 0;
  // A large request gives its buffers back.
  if (scratch.answer.capacity() > nucore::kScratchKeepBytes ||
      scratch.line.sig.capacity() > nucore::kScratchKeepBytes)
    scratch = nucore::RunCache{};
  return n;
}

}  // namespace

extern "C" {

// Forwards unchanged to fusion_run_export, exactly as bq_fusion_relay_json_v1 does.
int32_t bq_fusion_run_json_v1(const char *req, size_t len, uint8_t *out, size_t capacity) noexcept {
  return fusion_run_export(req, len, out, capacity);
}

int32_t bq_fusion_relay_json_v1(const char *req, size_t len, uint8_t *out,
                                size_t capacity) noexcept {
  return fusion_run_export(req, len, out, capacity);
}

}  // extern "C"
