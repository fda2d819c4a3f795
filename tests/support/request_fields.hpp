// The fields of the receiving and the run requests as owned records, read by
// the library's readers: tests and fuzz targets compare them with what they
// expect, and keep them past the request text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nucore::testing_support {

struct DecompressFields {
  uint64_t ctx_id = 0;
  std::string packet_b64;
  std::string registry_root;  // empty: memory only
};

struct RunFields {
  uint64_t ctx_id = 0;
  std::string raw_input;
  std::string strategy;
  std::optional<uint32_t> src_aid;
  std::string registry_root;  // empty: no registry files
};

// Nothing when the text is no valid request.
[[nodiscard]] std::optional<DecompressFields> read_decompress_fields(std::string_view json);
[[nodiscard]] std::optional<RunFields> read_run_fields(std::string_view json);

}  // namespace nucore::testing_support
