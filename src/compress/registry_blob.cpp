#include "compress/registry_blob.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "common/byte_reader.hpp"
#include "compress/unit_text.hpp"

namespace nucore {
namespace {

// Two empty LenStrings: the least a pair can take.
constexpr size_t kMinPairBytes = 8;

[[nodiscard]] bool read_pairs(ByteReader &reader, CodeTable &table,
                              std::vector<std::string_view> &names) {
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
    if (names.size() <= kMaxKnownTexts) names.push_back(*name);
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
  std::vector<std::string_view> unit_names;
  std::vector<std::string_view> state_names;
  if (!read_pairs(reader, compressor.unit_codes, unit_names)) return std::nullopt;
  if (!read_pairs(reader, compressor.state_codes, state_names)) return std::nullopt;
  if (!reader.at_end()) return std::nullopt;
  compressor.scale = power_of_ten(*scale_exp);
  compressor.ts_to_ms = *ts_to_ms != 0;
  // Worked out with the finished tables, so each text is the one a lookup
  // (or unit parse) would give; a later spelling of a name is the same text.
  if (state_names.size() <= kMaxKnownTexts)
    for (const std::string_view name : state_names)
      if (!known_text(compressor.known_states, name))
        compressor.known_states.push_back(
            {std::string(name), std::string(lookup_code(compressor.state_codes, name))});
  if (unit_names.size() <= kMaxKnownTexts) {
    std::vector<KnownText> units;
    for (const std::string_view name : unit_names)
      if (!known_text(units, name))
        units.push_back({std::string(name), encode_unit(compressor, name)});
    compressor.known_units = std::move(units);
  }
  return compressor;
}

}  // namespace nucore
