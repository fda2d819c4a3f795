/*
 * Reads each request with the library's reader and copies its views into owned strings, so the
 * records outlive the request text. A failed read gives nothing.
 */
#include "request_fields.hpp"

#include "request/decompress_request.hpp"
#include "request/run_request.hpp"

namespace nucore::testing_support {

std::optional<DecompressFields> read_decompress_fields(std::string_view json) {
  DecompressRequest req;
  if (!read_decompress_request(json, req)) return std::nullopt;
  return DecompressFields{req.ctx_id, std::string(req.packet_b64), std::string(req.registry_root)};
}

std::optional<RunFields> read_run_fields(std::string_view json) {
  RunRequest req;
  if (!read_run_request(json, req)) return std::nullopt;
  return RunFields{req.ctx_id, std::string(req.raw_input), std::string(req.strategy), req.src_aid,
                   std::string(req.registry_root)};
}

}  // namespace nucore::testing_support
