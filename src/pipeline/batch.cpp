#include "pipeline/batch.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "codec/byte_reader.hpp"
#include "codec/utf8.hpp"
#include "compress/compact_line.hpp"
#include "compress/compressor_table.hpp"
#include "fusion/context_table.hpp"
#include "fusion/encoder.hpp"
#include "fusion/registry_file.hpp"
#include "fusion/send_line.hpp"
#include "line/decompose.hpp"

namespace nucore {
namespace {

void append_empty_entry(std::string &result) { put_u32(result, 0); }

// "<src_aid>;" in front of the line, as a fusion run would receive it.
void start_raw_input(uint32_t aid, std::string &raw) {
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, aid).ptr;
  raw.assign(digits, end);
  raw.push_back(';');
}

}  // namespace

std::optional<std::string> run_batch(std::span<const uint8_t> request) {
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
  const auto ctx = context_for(ctx_id);
  if (!ctx) return std::nullopt;
  GuardedMutex::Hold hold(ctx->lock);
  if (!hold.usable()) return std::nullopt;

  // The declared count is only a hint: every item takes at least 9 bytes, so
  // the request's own length bounds what is reserved.
  const size_t items_possible = reader.remaining() / kBatchItemHeaderBytes + 1;
  std::string result;
  result.reserve(4 + 24 * std::min<size_t>(declared, items_possible));
  put_u32(result, declared);

  std::string raw;
  std::vector<uint32_t> changed;  // devices whose registry file must be rewritten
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
    if (!compress_fact_into(*compressor, as_bytes(*fact), raw)) {
      append_empty_entry(result);
      continue;
    }
    const auto line = decompose_line(raw);
    // An unframable timestamp fails the item before the context is touched.
    if (!line || !ts_text_frames(line->ts_text)) {
      append_empty_entry(result);
      continue;
    }
    registry_load(ctx->devices, *aid, registry_root);
    const FusionUpdate update = encode_update(*ctx, *aid, *force != 0, line->sig, line->vals);
    if ((update.flags & (kFlagNewTemplate | kFlagValuesStored)) && !registry_root.empty() &&
        std::find(changed.begin(), changed.end(), *aid) == changed.end())
      changed.push_back(*aid);
    const auto packet = frame_update(update, *aid, raw, line->ts_text);
    if (!packet) {
      append_empty_entry(result);
      continue;
    }
    if (packet->size() > UINT32_MAX) {
      entry_overflow = true;
      break;
    }
    put_u32(result, static_cast<uint32_t>(packet->size()));
    result.append(*packet);
  }
  // Each changed device's file is written once, with its state after the batch.
  for (const uint32_t aid : changed) registry_save(ctx->devices, aid, registry_root);
  if (entry_overflow) return std::nullopt;  // a packet the entry length cannot express
  return result;
}

}  // namespace nucore
