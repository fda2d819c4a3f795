/*
 * Runs one send request. The request is read from the compact form, a JSON object or an array into
 * views, its raw_input line is decomposed into signature and values, and send_line frames the
 * packet into the answer under the context's lock. Only raw_input is required. A missing src_aid
 * makes the line's own prefix give the device address, and a strategy of "full" or "full_packet",
 * in any ASCII case, forces a full packet. Bad JSON and lines that cannot be decomposed are
 * answered with fixed error texts; timestamp, context and send failures return false instead.
 */
#include "request/run_request.hpp"

#include "fusion/context_table.hpp"
#include "fusion/send_line.hpp"
#include "json/json_reader.hpp"
#include "line/address_prefix.hpp"
#include "line/decompose.hpp"
#include "request/request_error.hpp"

namespace nucore {
namespace {

// This order is the array form's element order, and kFieldCount sizes the seen flags and caps the
// array length.
enum Field : uint8_t { kCtxId, kRawInput, kStrategy, kSrcAid, kRegistryRoot, kFieldCount };

std::optional<Field> field_named(std::string_view name) {
  if (name == "ctx_id") return kCtxId;
  if (name == "raw_input") return kRawInput;
  if (name == "strategy") return kStrategy;
  if (name == "src_aid") return kSrcAid;
  if (name == "registry_root") return kRegistryRoot;
  return std::nullopt;
}

// Each text field has its own scratch string (raw_input 0, strategy 1, registry_root 2), so
// escaped values never share storage.
bool read_text(JsonReader &r, std::string &scratch, std::string_view &out) {
  const auto text = r.read_string(scratch);
  if (!text) return false;
  out = *text;
  return true;
}

bool read_field(JsonReader &r, Field field, RunRequest &req) {
  switch (field) {
    case kCtxId: {
      const auto v = r.read_u64();
      if (!v) return false;
      req.ctx_id = *v;
      return true;
    }
    case kRawInput:
      return read_text(r, req.scratch[0], req.raw_input);
    case kStrategy:
      return read_text(r, req.scratch[1], req.strategy);
    case kSrcAid: {
      // null leaves src_aid empty, so the address comes from the line. Values above UINT32_MAX
      // fail.
      if (r.read_null()) return true;
      const auto v = r.read_u64(UINT32_MAX);
      if (!v) return false;
      req.src_aid = static_cast<uint32_t>(*v);
      return true;
    }
    case kRegistryRoot:
      return r.read_null() || read_text(r, req.scratch[2], req.registry_root);
    case kFieldCount:
      break;
  }
  return false;
}

bool read_object(JsonReader &r, RunRequest &req) {
  if (!r.begin_object()) return false;
  bool seen[kFieldCount] = {};
  for (;;) {
    const JsonStep s = r.next_member();
    // Only raw_input is required; a missing strategy stays empty and does not force a full packet.
    if (s == JsonStep::kEnd) return seen[kRawInput];
    if (s == JsonStep::kFail) return false;
    const auto field = field_named(r.member_name());
    if (!field) {
      if (!r.skip_value()) return false;
      continue;
    }
    if (seen[*field] || !read_field(r, *field, req)) return false;
    seen[*field] = true;
  }
}

bool read_array(JsonReader &r, RunRequest &req) {
  if (!r.begin_array()) return false;
  for (uint8_t i = 0;; ++i) {
    const JsonStep s = r.next_element();
    // At least ctx_id and raw_input are needed; a sixth element fails at i == kFieldCount.
    if (s == JsonStep::kEnd) return i > kRawInput;
    if (s == JsonStep::kFail || i == kFieldCount) return false;
    if (!read_field(r, static_cast<Field>(i), req)) return false;
  }
}

// {"ctx_id":N,"raw_input":"..."} exactly, optionally with "registry_root"
// after raw_input, as hosts send it.
bool read_compact(std::string_view json, RunRequest &req) {
  CompactJson in(json);
  if (!in.literal(R"({"ctx_id":)")) return false;
  const auto ctx_id = in.integer();
  if (!ctx_id || !in.literal(R"(,"raw_input":)")) return false;
  const auto raw_input = in.plain_string();
  if (!raw_input) return false;
  std::optional<std::string_view> root;
  // registry_root may only follow raw_input in the compact form; without it the root stays empty.
  if (in.literal(R"(,"registry_root":)")) {
    root = in.plain_string();
    if (!root) return false;
  }
  if (!in.literal("}") || !in.at_end()) return false;
  req.ctx_id = *ctx_id;
  req.raw_input = *raw_input;
  if (root) req.registry_root = *root;
  return true;
}

// lower must already be lowercase, and only ASCII A–Z are folded: "Full_Packet" matches
// "full_packet".
bool ascii_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

Result<void, RequestError> read_run_request(std::string_view json, RunRequest &req) {
  if (read_compact(json, req)) return {};
  req = RunRequest{};
  JsonReader r(json);
  const JsonKind kind = r.peek();
  // Any value that is not an array goes to read_object, whose begin_object rejects non-objects.
  const bool ok = kind == JsonKind::kArray ? read_array(r, req) : read_object(r, req);
  if (!ok || !r.finish()) return failure(RequestError::kInvalidJson);
  return {};
}

uint32_t run_device_address(const RunRequest &req) {
  // The optional is tested for presence, not for zero, so an explicit src_aid of 0 is used as the
  // address.
  return req.src_aid ? *req.src_aid : line_prefix_address(req.raw_input);
}

bool strategy_forces_full(std::string_view strategy) {
  return ascii_iequals(strategy, "full") || ascii_iequals(strategy, "full_packet");
}

// The one path of a run: the request read into views, the line decomposed
// into views, the template work under the context's lock, the packet framed
// straight into the answer.
bool fusion_run_into(std::string_view json, std::string &answer, DecomposedView &line,
                     ContextCache *context) {
  answer.clear();
  RunRequest req;
  if (!read_run_request(json, req)) {
    answer.assign(error_text(RequestError::kInvalidJson));
    return true;
  }
  if (!decompose_line_into(req.raw_input, line)) {
    answer.assign(error_text(RequestError::kAutoDecomposeFailed));
    return true;
  }
  // A line whose timestamp cannot be framed changes nothing.
  const auto ts = outgoing_timestamp(line);
  // The timestamp is checked before the context is looked up, so a line that cannot be framed
  // changes nothing.
  if (!ts) return false;
  const ContextUse ctx = use_context(req.ctx_id, context);
  if (!ctx) return false;
  const OutgoingLine out{run_device_address(req), strategy_forces_full(req.strategy), line.sig,
                         line.vals};
  SendSession session;
  session.registry_root = req.registry_root;
  // The packet is framed straight into answer, and send_line's result becomes the return value.
  return send_line(*ctx, out, *ts, req.raw_input, session, answer).ok();
}

}  // namespace nucore
