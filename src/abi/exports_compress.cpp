// Compressor handles and fact compression.
#include "abi/deliver.hpp"
#include "brenvolquist_nucore.h"
#include "compress/compact_line.hpp"
#include "compress/compressor_table.hpp"

extern "C" {

uint64_t bq_compressor_create_v1(const uint8_t *blob, size_t len) noexcept {
  if (blob == nullptr || len == 0) return 0;
  return nucore::create_compressor({blob, len});
}

int32_t bq_compressor_free_v1(uint64_t handle) noexcept {
  if (handle == 0) return 0;
  return nucore::free_compressor(handle) ? 1 : 0;
}

int32_t bq_compress_fact_v1(uint64_t handle, const uint8_t *fact, size_t len, char *out,
                            size_t capacity) noexcept {
  if (handle == 0 || fact == nullptr || len == 0) return 0;
  const auto compressor = nucore::acquire_compressor(handle);
  if (!compressor) return 0;
  const auto line = nucore::compress_fact(*compressor, {fact, len});
  if (!line) return 0;
  return nucore::deliver(*line, out, capacity);
}

}  // extern "C"
