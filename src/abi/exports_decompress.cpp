// bq_fusion_decompress_json_v1: one received packet in, the JSON fact out.
#include "abi/deliver.hpp"
#include "brenvolquist_nucore.h"
#include "common/thread_scratch.hpp"
#include "request/decompress_request.hpp"

namespace {
struct DecompressAnswer {};
}  // namespace

extern "C" int32_t bq_fusion_decompress_json_v1(const char *req, size_t len, char *out,
                                                size_t capacity) noexcept {
  if (req == nullptr || len == 0) return 0;
  nucore::ScratchString<DecompressAnswer> answer;
  if (!nucore::run_decompress_request_into(std::string_view(req, len), answer.get())) return 0;
  return nucore::deliver(answer.get(), out, capacity);
}
