#include "request/batch.hpp"

#include <charconv>

#include "common/byte_reader.hpp"
#include "common/utf8.hpp"
#include "compress/compressor_table.hpp"
#include "fusion/context_table.hpp"
#include "fusion/send_line.hpp"
#include "line/compact_line.hpp"
#include "line/decompose.hpp"

namespace nucore {
namespace {

void append_empty_entry(std::string &result) {
  put_u32(result, 0);
}

void set_u32(std::string &out, size_t at, uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>(v >> 16);
  out[at + 2] = static_cast<char>(v >> 8);
  out[at + 3] = static_cast<char>(v);
}

// "<src_aid>;" in front of the line, as a fusion run would receive it.
void start_raw_input(uint32_t aid, std::string &raw) {
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, aid).ptr;
  raw.assign(digits, end);
  raw.push_back(';');
}

}  // namespace

std::optional<std::string> run_batch(std::span<const uint8_t> request, ContextCache *context) {
  if (request.size() < kBatchHeaderBytes) return std::nullopt;
  ByteReader reader(request);
  const uint64_t handle = *reader.u64();
  const uint64_t ctx_id = *reader.u64();
  const uint32_t declared = *reader.u32();
  const uint32_t root_len = *reader.u32();
  const auto root_bytes = reader.bytes(root_len);
  if (!root_bytes) return std::nullopt;
  // A root that is not valid UTF-8 is absent: the batch works in memory only.
  const std::string_view registry_root = is_valid_utf8(*root_bytes) ? *root_bytes : "";

  const auto compressor = acquire_compressor(handle);
  if (!compressor) return std::nullopt;
  const ContextUse ctx = use_context(ctx_id, context);
  if (!ctx) return std::nullopt;
  GuardedMutex::Hold hold(ctx->lock);
  if (!hold.usable()) return std::nullopt;

  // The declared count is only a hint: every item takes at least 9 bytes, so
  // the request's own length bounds what is reserved.
  const size_t items_possible = reader.remaining() / kBatchItemHeaderBytes + 1;
  std::string result;
  result.reserve(4 + 24 * std::min<size_t>(declared, items_possible));
  put_u32(result, declared);

  // Reused for every item: the line, its decomposition (views into the line)
  // and the session: the lock held for the whole batch, the templates met
  // and the devices whose registry file is rewritten once at the end.
  std::string raw;
  LineMemo memo;
  DecomposedView line;
  EncodeCache templates;
  SendSession session;
  session.registry_root = registry_root;
  session.lock_held = true;  // held for the whole batch
  session.defer_saves = true;
  session.templates = &templates;
  bool entry_overflow = false;
  for (uint32_t i = 0; i < declared; ++i) {
    const auto aid = reader.u32();
    const auto force = reader.u8();
    const auto fact = reader.len_bytes();
    if (!aid || !force || !fact) {  // a truncated item ends the batch
      append_empty_entry(result);
      break;
    }
    start_raw_input(*aid, raw);
    if (!compress_fact_into(*compressor, as_bytes(*fact), raw, memo)) {
      append_empty_entry(result);
      continue;
    }
    // An unframable timestamp fails the item before the context is touched.
    const auto ts = decompose_written_line(raw, memo.written, line)
                        ? outgoing_timestamp(line)
                        : failure(SendError::kTimestampUnframable);
    if (!ts) {
      append_empty_entry(result);
      continue;
    }
    // The packet goes straight into the result behind its length field; an
    // item that gives no packet keeps the length 0.
    const size_t entry = result.size();
    append_empty_entry(result);
    if (!send_line(*ctx, {*aid, *force != 0, line.sig, line.vals}, *ts, raw, session, result))
      continue;
    const size_t length = result.size() - entry - 4;
    if (length > UINT32_MAX) {
      entry_overflow = true;
      break;
    }
    set_u32(result, entry, static_cast<uint32_t>(length));
  }
  // Each changed device's file is written once, with its state after the batch.
  save_deferred(*ctx, session);
  if (entry_overflow) return std::nullopt;  // a packet the entry length cannot express
  return result;
}

}  // namespace nucore
