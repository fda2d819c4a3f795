// Compressor handles and fact compression.
#include <memory>

#include "abi/deliver.hpp"
#include "brenvolquist_nucore.h"
#include "compress/compressor_table.hpp"
#include "line/compact_line.hpp"
#include "request/thread_caches.hpp"

extern "C" {

// Gives 0 for a null or empty blob; otherwise it returns whatever handle create_compressor yields.
uint64_t bq_compressor_create_v1(const uint8_t *blob, size_t len) noexcept {
  if (blob == nullptr || len == 0) return 0;
  return nucore::create_compressor({blob, len});
}

int32_t bq_compressor_free_v1(uint64_t handle) noexcept {
  if (handle == 0) return 0;
  return nucore::free_compressor(handle) ? 1 : 0;
}

// Returns the deliver count of the compressed line, or 0 for bad input, an unknown handle or a
// failed compression.
int32_t bq_compress_fact_v1(uint64_t handle, const uint8_t *fact, size_t len, char *out,
                            size_t capacity) noexcept {
  if (handle == 0 || fact == nullptr || len == 0) return 0;
  nucore::ThreadCache<nucore::CompressCache> held;
  nucore::CompressCache &scratch = held.get();
  // The table's removal counter changes whenever some handle is freed, so a changed count forces
  // the thread's cached compressor reference to be acquired again.
  const uint64_t removals = nucore::compressor_table().removals();
  if (scratch.handle != handle || scratch.removals != removals || !scratch.compressor) {
    // The memo is reset only when the handle changes; a reacquire of the same handle keeps it.
    if (scratch.handle != handle) scratch.memo = nucore::LineMemo{};
    scratch.handle = handle;
    scratch.removals = removals;
    scratch.compressor = nucore::acquire_compressor(handle);
    if (!scratch.compressor) {
      // Clearing the handle makes the next call on this thread try the acquire again.
      scratch.handle = 0;
      return 0;
    }
  }
  // The thread's own reference keeps the compressor whole for this call
  // even when another thread frees its handle meanwhile.
  const std::shared_ptr<const nucore::Compressor> &compressor = scratch.compressor;
  // clear keeps the buffer's capacity, so repeated calls on one thread avoid reallocating.
  scratch.line.clear();
  const bool ok =
      nucore::compress_fact_into(*compressor, {fact, len}, scratch.line, scratch.memo).ok();
  const int32_t n = ok ? nucore::deliver(scratch.line, out, capacity) : 0;
  // A line grown past kScratchKeepBytes is dropped, so one large fact does not keep its memory on
  // the thread.
  if (scratch.line.capacity() > nucore::kScratchKeepBytes) scratch.line = std::string();
  return n;
}

}  // extern "C"
