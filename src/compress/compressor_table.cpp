#include "compress/compressor_table.hpp"

#include <utility>

#include "compress/registry_blob.hpp"

namespace nucore {

CompressorTable &compressor_table() {
  // Never destroyed: calls on other threads may still use it while the
  // process exits.
  static CompressorTable *const table = new CompressorTable();
  return *table;
}

uint64_t create_compressor(std::span<const uint8_t> blob) {
  auto compressor = read_registry_blob(blob);
  if (!compressor) return 0;
  return compressor_table().add(std::make_shared<const Compressor>(std::move(*compressor)));
}

bool free_compressor(uint64_t handle) {
  return compressor_table().remove(handle);
}

std::shared_ptr<const Compressor> acquire_compressor(uint64_t handle) {
  return compressor_table().acquire(handle);
}

}  // namespace nucore
