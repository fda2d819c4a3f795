// bq_fusion_decompress_json_v1: one received packet in, the JSON fact out.
#include <algorithm>
#include <span>

#include "abi/deliver.hpp"
#include "brenvolquist_nucore.h"
#include "request/decompress_request.hpp"
#include "request/thread_caches.hpp"

// Returns the size written straight into out, else the deliver count of the buffered answer, or 0
// when the request is empty or not answered.
extern "C" int32_t bq_fusion_decompress_json_v1(const char *req, size_t len, char *out,
                                                size_t capacity) noexcept {
  if (req == nullptr || len == 0) return 0;
  nucore::ThreadCache<nucore::DecompressCache> held;
  nucore::DecompressCache &cache = held.get();
  // The thread's context cache is attached on every call before the request runs.
  cache.receive.context = nucore::thread_context_cache();
  // An answer that surely fits is written straight into out.
  nucore::Answer answer{
      cache.answer, out == nullptr ? std::span<char>()
                                   : std::span<char>(out, std::min<size_t>(capacity, INT32_MAX))};
  const bool answered =
      nucore::run_decompress_request_into(std::string_view(req, len), answer, cache.receive);
  // A nonzero direct_size means the answer was written into out. That span was capped at
  // INT32_MAX, so the cast fits. Otherwise the buffered answer follows the count rule, giving a
  // negative size when out is missing or too small.
  const int32_t n = !answered                ? 0
                    : answer.direct_size > 0 ? static_cast<int32_t>(answer.direct_size)
                                             : nucore::deliver(cache.answer, out, capacity);
  // A large packet gives its buffers back.
  if (cache.answer.capacity() > nucore::kScratchKeepBytes) std::string().swap(cache.answer);
  // The receive scratch is replaced whole when either of its buffers grew past the keep limit.
  if (cache.receive.line.parts.capacity() > nucore::kScratchKeepBytes ||
      cache.receive.line.line.capacity() > nucore::kScratchKeepBytes)
    cache.receive.line = nucore::ReceiveScratch{};
  return n;
}
