#include "compress/registry_blob.hpp"

#include <string>

#include "codec/byte_reader.hpp"

namespace nucore {
namespace {

// Two empty LenStrings: the least a pair can take.
constexpr size_t kMinPairBytes = 8;

[[nodiscard]] bool read_pairs(ByteReader &reader, CodeTable &table) {
  const auto count = reader.u32();
  // A declared count the remaining bytes cannot hold fails before any memory
  // is reserved for it.
  if (!count || *count > reader.remaining() / kMinPairBytes) return false;
  table.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    const auto name = reader.len_string();
    if (!name) return false;
    const auto code = reader.len_string();
    if (!code) return false;
    std::string key(*name);
    fold_ascii_lower(key);
    table.insert_or_assign(std::move(key), std::string(*code));
  }
  return true;
}

int64_t power_of_ten(uint32_t exp) {
  int64_t p = 1;
  for (uint32_t i = 0; i < exp; ++i) p *= 10;
  return p;
}

}  // namespace

std::optional<Compressor> read_registry_blob(std::span<const uint8_t> blob) {
  ByteReader reader(blob);
  const auto scale_exp = reader.u32();
  if (!scale_exp || *scale_exp > kMaxScaleExp) return std::nullopt;
  const auto ts_to_ms = reader.u8();
  if (!ts_to_ms) return std::nullopt;
  Compressor compressor;
  if (!read_pairs(reader, compressor.unit_codes)) return std::nullopt;
  if (!read_pairs(reader, compressor.state_codes)) return std::nullopt;
  if (!reader.at_end()) return std::nullopt;
  compressor.scale = power_of_ten(*scale_exp);
  compressor.ts_to_ms = *ts_to_ms != 0;
  return compressor;
}

}  // namespace nucore
