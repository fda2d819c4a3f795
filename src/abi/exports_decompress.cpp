// bq_fusion_decompress_json_v1: one received packet in, the JSON fact out.
#include "abi/deliver.hpp"
#include "brenvolquist_nucore.h"
#include "fusion/decompress_request.hpp"

extern "C" int32_t bq_fusion_decompress_json_v1(const char *req, size_t len, char *out,
                                                size_t capacity) noexcept {
  if (req == nullptr || len == 0) return 0;
  const auto answer = nucore::run_decompress_request(std::string_view(req, len));
  if (!answer) return 0;
  return nucore::deliver(*answer, out, capacity);
}
