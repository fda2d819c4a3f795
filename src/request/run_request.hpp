// The sender's one-call path: a JSON request carrying one compact line of a
// device, answered with the framed packet to transmit.
//
// Request, as an object (members in any order) or as an array in this order:
//   ctx_id         integer 0..2^64-1, default 0 (0 and 1 name one context)
//   raw_input      string, required: the compact line, optionally "<aid>;" first
//   strategy       string, default "": "full" or "full_packet" (ASCII case
//                  ignored) forces a FULL packet
//   src_aid        integer 0..2^32-1 or null: the device address
//   registry_root  string or null: directory of the registry files; null or
//                  "" means none
// In array form the first two elements are required and at most five are
// allowed. Unknown members are skipped; a known member given twice, a value
// of the wrong type, nesting of 128 levels, or anything but white space
// after the value makes the request invalid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "fusion/context_table.hpp"
#include "line/decompose.hpp"
#include "request/request_error.hpp"

namespace nucore {

// The request as read: texts are views into the JSON text, or into their
// own scratch when they held escapes (so a request is not copied or moved
// while its views are in use).
struct RunRequest {
  uint64_t ctx_id = 0;
  std::string_view raw_input;
  std::string_view strategy;
  std::optional<uint32_t> src_aid;
  std::string_view registry_root;  // empty: no registry files
  std::string scratch[3];          // raw_input, strategy, registry_root
};

// Fails (kInvalidJson) when the text is no valid request.
[[nodiscard]] Result<void, RequestError> read_run_request(std::string_view json, RunRequest &req);

// src_aid when given, else the line's address prefix.
[[nodiscard]] uint32_t run_device_address(const RunRequest &req);

[[nodiscard]] bool strategy_forces_full(std::string_view strategy);

// Runs one request and writes the answer into answer (its earlier content
// dropped): the packet, or the invalid_json / auto_decompose_failed error
// text. False when it answers 0 (timestamp text that cannot be framed,
// unusable lock, template id above 255). Template and registry work happens
// under the context's lock; reading, decomposition and framing do not. line
// is the caller's scratch for the decomposition, reused from call to call;
// context the thread's context cache (null: none).
[[nodiscard]] bool fusion_run_into(std::string_view json, std::string &answer, DecomposedView &line,
                                   ContextCache *context);

}  // namespace nucore
