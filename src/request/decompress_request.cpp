#include "request/decompress_request.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <span>

#include "codec/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/same_bytes.hpp"
#include "common/text_appender.hpp"
#include "common/utf8.hpp"
#include "frame/packet.hpp"
#include "fusion/context_table.hpp"
#include "json/json_reader.hpp"
#include "line/fact_json.hpp"
#include "request/request_error.hpp"

namespace nucore {
namespace {

bool read_ctx_id(JsonReader &in, DecompressRequest &req) {
  const auto v = in.read_u64();
  if (!v) return false;
  req.ctx_id = *v;
  return true;
}

bool read_packet_b64(JsonReader &in, DecompressRequest &req) {
  if (in.peek() != JsonKind::kString) return false;
  const auto v = in.read_string(req.packet_scratch);
  if (!v) return false;
  req.packet_b64 = *v;
  return true;
}

bool read_registry_root(JsonReader &in, DecompressRequest &req) {
  if (in.read_null()) {
    req.registry_root = {};
    return true;
  }
  if (in.peek() != JsonKind::kString) return false;
  const auto v = in.read_string(req.root_scratch);
  if (!v) return false;
  req.registry_root = *v;
  return true;
}

using FieldReader = bool (*)(JsonReader &, DecompressRequest &);
constexpr FieldReader kFields[] = {read_ctx_id, read_packet_b64, read_registry_root};
constexpr std::string_view kFieldNames[] = {"ctx_id", "packet_b64", "registry_root"};
constexpr size_t kPacketField = 1;

bool read_object(JsonReader &in, DecompressRequest &req) {
  if (!in.begin_object()) return false;
  bool seen[std::size(kFields)] = {};
  for (;;) {
    const JsonStep step = in.next_member();
    if (step == JsonStep::kEnd) break;
    if (step == JsonStep::kFail) return false;
    size_t field = 0;
    while (field < std::size(kFields) && kFieldNames[field] != in.member_name()) ++field;
    if (field == std::size(kFields)) {
      if (!in.skip_value()) return false;
      continue;
    }
    if (seen[field] || !kFields[field](in, req)) return false;
    seen[field] = true;
  }
  return seen[kPacketField];
}

bool read_array(JsonReader &in, DecompressRequest &req) {
  if (!in.begin_array()) return false;
  size_t count = 0;
  for (;;) {
    const JsonStep step = in.next_element();
    if (step == JsonStep::kEnd) break;
    if (step == JsonStep::kFail || count == std::size(kFields)) return false;
    if (!kFields[count](in, req)) return false;
    ++count;
  }
  return count > kPacketField;
}

// {"ctx_id":N,"packet_b64":"..."} exactly, as hosts send it.
bool read_compact(std::string_view json, DecompressRequest &req) {
  CompactJson in(json);
  if (!in.literal(R"({"ctx_id":)")) return false;
  const auto ctx_id = in.integer();
  if (!ctx_id || !in.literal(R"(,"packet_b64":)")) return false;
  const auto packet = in.plain_string();
  if (!packet || !in.literal("}") || !in.at_end()) return false;
  req.ctx_id = *ctx_id;
  req.packet_b64 = *packet;
  return true;
}

// The header object, its keys written in ascending order.
constexpr size_t kPacketMetaBytes = 192;  // the fixed texts take 98 bytes, the numbers at most 53

// Writes it at text (kPacketMetaBytes long); returns its length.
size_t write_packet_meta(const PacketHeader &h, char *text) {
  char *p = text;
  const auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  const auto number = [&p](uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; };
  put(R"({"base_cmd":)");
  number(h.base_cmd);
  put(R"(,"cmd":)");
  number(h.cmd);
  put(h.crc16_ok ? R"(,"crc16_ok":true)" : R"(,"crc16_ok":false)");
  put(h.secure ? R"(,"secure":true)" : R"(,"secure":false)");
  put(R"(,"source_aid":)");
  number(h.source_aid);
  put(R"(,"tid":)");
  number(h.tid);
  put(R"(,"timestamp_raw":)");
  number(h.timestamp_raw);
  *p++ = '}';
  return static_cast<size_t>(p - text);
}

void append_packet_meta(const PacketHeader &h, std::string &out) {
  char text[kPacketMetaBytes];
  out.append(text, write_packet_meta(h, text));
}

void append_crc_mismatch(const PacketHeader &h, std::string &out) {
  out.append(R"({"__packet_meta__":)");
  append_packet_meta(h, out);
  out.append(R"(,"error":"CRC16 mismatch"})");
}

std::string_view as_text(std::string_view bytes) {
  return is_valid_utf8(bytes) ? bytes : std::string_view();
}

// Packets up to this size are decoded on the stack.
constexpr size_t kStackPacketBytes = 512;

}  // namespace

const FactPlan &PlanCache::plan(std::string_view sig) {
  for (Entry &e : entries_)
    if (e.filled && same_bytes(e.sig, sig)) return e.plan;
  Entry &e = entries_[next_++ % entries_.size()];
  e.sig.assign(sig);
  e.plan = plan_fact(sig);
  e.filled = true;
  return e.plan;
}

Result<void, RequestError> read_decompress_request(std::string_view json, DecompressRequest &req) {
  if (read_compact(json, req)) return {};
  req = DecompressRequest{};
  JsonReader in(json);
  const JsonKind kind = in.peek();
  const bool ok = kind == JsonKind::kObject  ? read_object(in, req)
                  : kind == JsonKind::kArray ? read_array(in, req)
                                             : false;
  if (!ok || !in.finish()) return failure(RequestError::kInvalidJson);
  return {};
}

bool run_decompress_request_into(std::string_view json, std::string &answer,
                                 ReceiveCaches &caches) {
  answer.clear();
  DecompressRequest req;
  if (!read_decompress_request(json, req)) {
    answer.assign(error_text(RequestError::kInvalidJson));
    return true;
  }
  uint8_t stack_packet[kStackPacketBytes];
  std::string heap_packet;
  std::span<const uint8_t> packet;
  const auto decoded = base64_std_decode_head(req.packet_b64, stack_packet);
  if (!decoded) {
    answer.assign(error_text(RequestError::kInvalidPacketB64));
    return true;
  }
  if (*decoded <= kStackPacketBytes) {
    packet = std::span<const uint8_t>(stack_packet, *decoded);
  } else {
    heap_packet = *base64_std_decode(req.packet_b64);
    packet = as_bytes(heap_packet);
  }
  const auto read = read_packet(packet);
  if (!read) {
    answer.assign(read.error() == PacketError::kTooShort
                      ? error_text(RequestError::kPacketTooShort)
                      : error_text(RequestError::kIncompleteHeader));
    return true;
  }
  const PacketHeader &header = read->header;
  if (!header.crc16_ok) {
    append_crc_mismatch(header, answer);
    return true;
  }

  const std::shared_ptr<FusionContext> ctx = context_for(req.ctx_id, caches.context);
  if (!ctx) return false;
  auto received = receive_packet(*ctx, *read, req.registry_root, caches.line);
  if (!received) {
    switch (received.error()) {
      case ReceiveError::kLockUnusable:
        return false;
      case ReceiveError::kUnknownCommand:
        answer.assign(error_text(RequestError::kUnknownCommand));
        return true;
      default:
        answer.assign(error_text(RequestError::kReceiveApplyFailed));
        return true;
    }
  }

  char meta_text[kPacketMetaBytes];
  const std::string_view meta(meta_text, write_packet_meta(header, meta_text));
  // Most answers are written from the template's signature and the values
  // directly; the others from the line.
  if (!received->built) {
    const FactPlan &plan = caches.plans.plan(received->sig);
    if (append_planned_fact(plan, received->values, header.timestamp_raw, meta, answer))
      return true;
  }
  append_fact_json(as_text(line_text(*received, caches.line)), meta, answer);
  return true;
}

}  // namespace nucore
