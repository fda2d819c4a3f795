/*
 * Handles one decompress request given as JSON. It reads ctx_id, packet_b64 and registry_root from
 * an object or a positional array, decodes and frames the packet, and turns it into a fact JSON
 * object carrying a __packet_meta__ header object. Each failing stage returns its own error text,
 * checked in order: JSON, base64, frame length, CRC-16. A FULL packet installs a template from its
 * own line. HEART and DIFF rebuild a line from the context's device state under the context's
 * lock, loading the registry first and, for DIFF, saving it afterwards.
 */
#include "fusion/decompress_request.hpp"

#include <variant>

#include "abi/deliver.hpp"
#include "codec/base64.hpp"
#include "codec/utf8.hpp"
#include "fusion/context_table.hpp"
#include "fusion/fact_json.hpp"
#include "fusion/json_reader.hpp"
#include "fusion/packet.hpp"
#include "fusion/receive.hpp"
#include "fusion/registry_file.hpp"

namespace nucore {
namespace {

bool read_ctx_id(JsonReader &in, FusionDecompressReq &req) {
  const auto v = in.read_u64();
  if (!v) return false;
  req.ctx_id = *v;
  return true;
}

bool read_packet_b64(JsonReader &in, FusionDecompressReq &req) {
  if (in.peek() != JsonKind::kString) return false;
  std::string scratch;
  const auto v = in.read_string(scratch);
  if (!v) return false;
  req.packet_b64.assign(*v);
  return true;
}

// A null clears registry_root; any kind other than null or string refuses the request.
bool read_registry_root(JsonReader &in, FusionDecompressReq &req) {
  if (in.read_null()) {
    req.registry_root.clear();
    return true;
  }
  if (in.peek() != JsonKind::kString) return false;
  std::string scratch;
  const auto v = in.read_string(scratch);
  if (!v) return false;
  req.registry_root.assign(*v);
  return true;
}

using FieldReader = bool (*)(JsonReader &, FusionDecompressReq &);
// kFields, kFieldNames and the array positions share one order; kPacketField indexes packet_b64 in
// all three.
constexpr FieldReader kFields[] = {read_ctx_id, read_packet_b64, read_registry_root};
constexpr std::string_view kFieldNames[] = {"ctx_id", "packet_b64", "registry_root"};
constexpr size_t kPacketField = 1;

bool read_object(JsonReader &in, FusionDecompressReq &req) {
  if (!in.begin_object()) return false;
  bool seen[std::size(kFields)] = {};
  for (;;) {
    const JsonStep step = in.next_member();
    if (step == JsonStep::kEnd) break;
    if (step == JsonStep::kFail) return false;
    size_t field = 0;
    while (field < std::size(kFields) && kFieldNames[field] != in.member_name()) ++field;
    // Unknown members are skipped; a known one seen twice, or one whose reader fails, refuses the
    // whole object.
    if (field == std::size(kFields)) {
      if (!in.skip_value()) return false;
      continue;
    }
    if (seen[field] || !kFields[field](in, req)) return false;
    seen[field] = true;
  }
  // Only packet_b64 is required; an absent ctx_id or registry_root leaves that field of req as
  // constructed.
  return seen[kPacketField];
}

bool read_array(JsonReader &in, FusionDecompressReq &req) {
  if (!in.begin_array()) return false;
  size_t count = 0;
  for (;;) {
    const JsonStep step = in.next_element();
    if (step == JsonStep::kEnd) break;
    // Elements fill fields by position, so a fourth element refuses the array.
    if (step == JsonStep::kFail || count == std::size(kFields)) return false;
    if (!kFields[count](in, req)) return false;
    ++count;
  }
  // Needs at least ctx_id and packet_b64: [5, "AAAA"] gives count 2 and passes, while [5] alone
  // fails.
  return count > kPacketField;
}

// The header object, its keys written in ascending order.
std::string packet_meta_json(const PacketHeader &h) {
  std::string out;
  out.reserve(128);
  out.append(R"({"base_cmd":)");
  append_json_uint(out, h.base_cmd);
  out.append(R"(,"cmd":)");
  append_json_uint(out, h.cmd);
  out.append(h.crc16_ok ? R"(,"crc16_ok":true)" : R"(,"crc16_ok":false)");
  out.append(h.secure ? R"(,"secure":true)" : R"(,"secure":false)");
  out.append(R"(,"source_aid":)");
  append_json_uint(out, h.source_aid);
  out.append(R"(,"tid":)");
  append_json_uint(out, h.tid);
  out.append(R"(,"timestamp_raw":)");
  append_json_uint(out, h.timestamp_raw);
  out.push_back('}');
  return out;
}

std::string crc_mismatch_json(const PacketHeader &h) {
  std::string out(R"({"__packet_meta__":)");
  out.append(packet_meta_json(h));
  out.append(R"(,"error":"CRC16 mismatch"})");
  return out;
}

std::string_view as_text(std::string_view bytes) {
  // Invalid UTF-8 gives an empty text rather than a refusal.
  return is_valid_utf8(bytes) ? bytes : std::string_view();
}

}  // namespace

std::optional<FusionDecompressReq> read_decompress_request(std::string_view json) {
  JsonReader in(json);
  FusionDecompressReq req;
  const JsonKind kind = in.peek();
  const bool ok = kind == JsonKind::kObject  ? read_object(in, req)
                  : kind == JsonKind::kArray ? read_array(in, req)
                                             : false;
  // Both the value's reader and in.finish() must succeed.
  if (!ok || !in.finish()) return std::nullopt;
  return req;
}

std::optional<std::string> run_decompress_request(std::string_view json) {
  const auto req = read_decompress_request(json);
  if (!req) return std::string(kErrInvalidJson);
  const auto packet = base64_std_decode(req->packet_b64);
  if (!packet) return std::string(kErrInvalidPacketB64);
  auto read = read_packet({reinterpret_cast<const uint8_t *>(packet->data()), packet->size()});
  if (const auto *error = std::get_if<PacketError>(&read))
    return std::string(*error == PacketError::kTooShort ? kErrPacketTooShort
                                                        : kErrIncompleteHeader);
  const ReadPacket &pkt = std::get<ReadPacket>(read);
  const PacketHeader &header = pkt.header;
  // A CRC-16 mismatch still answers with the header's metadata, under an error key, instead of a
  // fact.
  if (!header.crc16_ok) return crc_mismatch_json(header);

  const std::shared_ptr<FusionContext> ctx = context_for(req->ctx_id);
  // A missing context gives no result at all, not an error text.
  if (!ctx) return std::nullopt;

  // A FULL line is a view into the packet; a rebuilt line is held here.
  std::string rebuilt;
  std::string_view text;
  switch (header.base_cmd) {
    case kCmdFull:
      text = as_text(pkt.body);
      install_full_template(*ctx, header.source_aid, header.tid, text, req->registry_root);
      // The sender's raw line may carry the device address before its first
      // ';'. A rebuilt line never does (its template was made without it), so
      // its own ';' characters stay and it gives the same fact as the FULL.
      if (const size_t semi = text.find(';'); semi != std::string_view::npos)
        text.remove_prefix(semi + 1);
      break;
    case kCmdHeart:
    case kCmdDiff: {
      // The context's lock spans the registry load, the apply and the save, so requests on the
      // same context don't interleave on ctx->devices.
      GuardedMutex::Hold hold(ctx->lock);
      if (!hold.usable()) return std::nullopt;
      registry_load(ctx->devices, header.source_aid, req->registry_root);
      auto line = fusion_receive_apply(*ctx, header.source_aid, header.base_cmd, header.tid,
                                       pkt.ts_text, pkt.body);
      if (!line) return std::string(kErrReceiveApplyFailed);
      // Only DIFF writes the registry back; HEART leaves it as loaded.
      if (header.base_cmd == kCmdDiff)
        registry_save(ctx->devices, header.source_aid, req->registry_root);
      rebuilt = std::move(*line);
      text = as_text(rebuilt);
      break;
    }
    default:
      return std::string(kErrUnknownCommand);
  }

  // text views either the packet or rebuilt, and both stay alive up to here.
  JsonObject fact = line_to_fact_json(text);
  fact.add_raw("__packet_meta__", packet_meta_json(header));
  return fact.write();
}

}  // namespace nucore
