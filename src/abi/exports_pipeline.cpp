// bq_pipeline_batch_v1: many facts compressed, fused and framed in one call.
#include "abi/deliver.hpp"
#include "brenvolquist_nucore.h"
#include "request/batch.hpp"
#include "request/thread_caches.hpp"

extern "C" int32_t bq_pipeline_batch_v1(const uint8_t *req, size_t len, uint8_t *out,
                                        size_t capacity) noexcept {
  if (req == nullptr) return 0;
  const auto result = nucore::run_batch({req, len}, nucore::thread_context_cache());
  if (!result) return 0;
  return nucore::deliver(*result, out, capacity);
}
