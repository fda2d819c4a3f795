// bq_fusion_run_json_v1 and its second name bq_fusion_relay_json_v1.
#include "abi/deliver.hpp"
#include "brenvolquist_nucore.h"
#include "fusion/run_request.hpp"

namespace {

int32_t fusion_run_export(const char *req, size_t len, uint8_t *out, size_t capacity) {
  if (req == nullptr || len == 0) return 0;
  const auto result = nucore::fusion_run(std::string_view(req, len));
  if (!result) return 0;
  return nucore::deliver(*result, out, capacity);
}

}  // namespace

extern "C" {

int32_t bq_fusion_run_json_v1(const char *req, size_t len, uint8_t *out, size_t capacity) noexcept {
  return fusion_run_export(req, len, out, capacity);
}

int32_t bq_fusion_relay_json_v1(const char *req, size_t len, uint8_t *out,
                                size_t capacity) noexcept {
  return fusion_run_export(req, len, out, capacity);
}

}  // extern "C"
