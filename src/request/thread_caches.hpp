// Every per-thread object of the library, in one place. Each is made on its
// thread's first call that needs it and lives until the thread ends (the
// main thread's until the process ends); none is a thread_local with a
// destructor (common/thread_scratch.hpp says why). The layers below take
// what they use as a parameter. A call made while its thread ends, after
// its objects are gone, works on fresh ones of its own (ThreadScratch) or
// without a cache (null).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/thread_scratch.hpp"
#include "compress/compressor_table.hpp"
#include "fusion/context_table.hpp"
#include "line/compact_line.hpp"
#include "line/decompose.hpp"
#include "request/decompress_request.hpp"

namespace nucore {

// The context a thread got last from the context table (context_for), shared
// by its run, receive and batch calls.
[[nodiscard]] inline ContextCache *thread_context_cache() noexcept {
  return ThreadObject<ContextCache, ContextCache>::get();
}

// bq_compress_fact_v1: the line buffer, the compressor used last with its
// handle, and the memo of the last lines' states, units and sensor heads
// for that compressor. Handles are never reused, so the handle names the
// same compressor for as long as the table has removed no handle since it
// was acquired; after any removal it is acquired again (and fails if freed).
struct CompressCache {
  std::string line;
  uint64_t handle = 0;
  uint64_t removals = 0;
  std::shared_ptr<const Compressor> compressor;
  LineMemo memo;
};

// bq_fusion_run_json_v1: the answer and the line's decomposition.
struct RunCache {
  std::string answer;
  DecomposedView line;
};

// bq_fusion_decompress_json_v1: the answer, the received line's parts and
// the fact plans of the signatures met last.
struct DecompressCache {
  std::string answer;
  ReceiveCaches receive;
};

// bq_fusion_state_receive_apply_v1: the received line's parts.
struct StateReceiveCache {
  ReceiveScratch line;
};

// The Python face's receive: the request text, the answer kept between calls
// (taken out while Python objects are made from it, since making them may
// run Python code that receives on this thread too), and the receive caches.
struct PythonReceiveCache {
  std::string request;
  std::string kept_answer;
  ReceiveCaches receive;
};

// A borrow of this thread's T, one of the records above.
template <typename T>
using ThreadCache = ThreadScratch<T, T>;

}  // namespace nucore
