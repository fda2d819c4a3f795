// The receiving request: a JSON object (or array in the same order)
//   {"ctx_id": u64, "packet_b64": "<standard Base64>", "registry_root": "<dir>"|null}
// naming the fusion context and carrying one framed packet. The answer is the
// decoded fact as compact JSON with the packet header under "__packet_meta__",
// or one of the fixed error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nucore {

struct FusionDecompressReq {
  uint64_t ctx_id = 0;
  std::string packet_b64;
  std::string registry_root;  // empty: memory only
};

// Nothing when the text is no valid request: malformed JSON, a known member
// twice or of the wrong type, no packet_b64, anything but white space after
// the value, or an array of other than two or three elements.
[[nodiscard]] std::optional<FusionDecompressReq> read_decompress_request(std::string_view json);

// Runs one request and gives the answer text: the fact, the CRC mismatch
// object or a fixed error text. Nothing when no context can be had or its
// lock is unusable for a HEART or DIFF packet.
[[nodiscard]] std::optional<std::string> run_decompress_request(std::string_view json);

// The same answer written into answer (its earlier content dropped); false
// where run_decompress_request gives nothing.
[[nodiscard]] bool run_decompress_request_into(std::string_view json, std::string &answer);

}  // namespace nucore
