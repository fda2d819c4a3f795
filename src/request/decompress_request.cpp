#include "request/decompress_request.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <variant>

#include "codec/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/same_bytes.hpp"
#include "common/text_appender.hpp"
#include "common/thread_scratch.hpp"
#include "common/utf8.hpp"
#include "frame/packet.hpp"
#include "fusion/context_table.hpp"
#include "fusion/receive.hpp"
#include "json/json_reader.hpp"
#include "line/decompose.hpp"
#include "line/fact_json.hpp"
#include "request/request_error.hpp"
#include "store/registry_file.hpp"

namespace nucore {
namespace {

// The request as read: texts are views into the JSON text, or into their
// own scratch when they held escapes.
struct RequestView {
  uint64_t ctx_id = 0;
  std::string_view packet_b64;
  std::string_view registry_root;
  std::string packet_scratch;
  std::string root_scratch;
};

bool read_ctx_id(JsonReader &in, RequestView &req) {
  const auto v = in.read_u64();
  if (!v) return false;
  req.ctx_id = *v;
  return true;
}

bool read_packet_b64(JsonReader &in, RequestView &req) {
  if (in.peek() != JsonKind::kString) return false;
  const auto v = in.read_string(req.packet_scratch);
  if (!v) return false;
  req.packet_b64 = *v;
  return true;
}

bool read_registry_root(JsonReader &in, RequestView &req) {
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

using FieldReader = bool (*)(JsonReader &, RequestView &);
constexpr FieldReader kFields[] = {read_ctx_id, read_packet_b64, read_registry_root};
constexpr std::string_view kFieldNames[] = {"ctx_id", "packet_b64", "registry_root"};
constexpr size_t kPacketField = 1;

bool read_object(JsonReader &in, RequestView &req) {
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

bool read_array(JsonReader &in, RequestView &req) {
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
bool read_compact(std::string_view json, RequestView &req) {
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

bool read_request(std::string_view json, RequestView &req) {
  if (read_compact(json, req)) return true;
  req = RequestView{};
  JsonReader in(json);
  const JsonKind kind = in.peek();
  const bool ok = kind == JsonKind::kObject  ? read_object(in, req)
                  : kind == JsonKind::kArray ? read_array(in, req)
                                             : false;
  return ok && in.finish();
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

}  // namespace

std::optional<FusionDecompressReq> read_decompress_request(std::string_view json) {
  RequestView view;
  if (!read_request(json, view)) return std::nullopt;
  FusionDecompressReq req;
  req.ctx_id = view.ctx_id;
  req.packet_b64.assign(view.packet_b64);
  req.registry_root.assign(view.registry_root);
  return req;
}

namespace {

struct ReceivedLine {};

// The fact plans of the signatures this thread met last: a device sends
// line after line against the same few templates.
class PlanCache {
 public:
  [[nodiscard]] const FactPlan &plan(std::string_view sig) {
    for (Entry &e : entries_)
      if (e.filled && same_bytes(e.sig, sig)) return e.plan;
    Entry &e = entries_[next_++ % entries_.size()];
    e.sig.assign(sig);
    e.plan = plan_fact(sig);
    e.filled = true;
    return e.plan;
  }

 private:
  struct Entry {
    std::string sig;
    FactPlan plan;
    bool filled = false;
  };
  std::array<Entry, 8> entries_;
  size_t next_ = 0;
};

// Writes the fact straight from the template's signature and the values,
// when its plan allows.
class PlannedFact final : public LineParts {
 public:
  PlannedFact(uint64_t timestamp_raw, std::string_view meta, std::string &answer)
      : timestamp_raw_(timestamp_raw), meta_(meta), answer_(answer) {}
  bool take(std::string_view sig, std::span<const std::string_view> values) override {
    ThreadScratch<PlanCache, PlanCache> plans;
    const FactPlan &plan = plans.get().plan(sig);
    return append_planned_fact(plan, values, timestamp_raw_, meta_, answer_);
  }

 private:
  uint64_t timestamp_raw_;
  std::string_view meta_;
  std::string &answer_;
};

// Packets up to this size are decoded on the stack.
constexpr size_t kStackPacketBytes = 512;

}  // namespace

bool run_decompress_request_into(std::string_view json, std::string &answer) {
  answer.clear();
  RequestView req;
  if (!read_request(json, req)) {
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
  auto read = read_packet(packet);
  if (const auto *error = std::get_if<PacketError>(&read)) {
    answer.assign(*error == PacketError::kTooShort ? error_text(RequestError::kPacketTooShort)
                                                   : error_text(RequestError::kIncompleteHeader));
    return true;
  }
  const ReadPacket &pkt = std::get<ReadPacket>(read);
  const PacketHeader &header = pkt.header;
  if (!header.crc16_ok) {
    append_crc_mismatch(header, answer);
    return true;
  }

  const std::shared_ptr<FusionContext> ctx = context_for(req.ctx_id);
  if (!ctx) return false;

  char meta_text[kPacketMetaBytes];
  const std::string_view meta(meta_text, write_packet_meta(header, meta_text));

  // A FULL line is a view into the packet; a rebuilt line is held in the
  // thread's buffer.
  ScratchString<ReceivedLine> rebuilt;
  std::string_view text;
  switch (header.base_cmd) {
    case kCmdFull:
      text = as_text(pkt.body);
      if (!line_within_limits(text)) {
        answer.assign(error_text(RequestError::kReceiveApplyFailed));
        return true;
      }
      install_full_template(*ctx, header.source_aid, header.tid, text, req.registry_root);
      // The sender's raw line may carry the device address before its first
      // ';'. A rebuilt line never does (its template was made without it), so
      // its own ';' characters stay and it gives the same fact as the FULL.
      if (const size_t semi = text.find(';'); semi != std::string_view::npos)
        text.remove_prefix(semi + 1);
      break;
    case kCmdHeart:
    case kCmdDiff: {
      GuardedMutex::Hold hold(ctx->lock);
      if (!hold.usable()) return false;
      registry_load(*ctx, header.source_aid, req.registry_root);
      // Most answers are written from the template and values directly; the
      // others from the rebuilt line.
      PlannedFact planned(header.timestamp_raw, meta, answer);
      bool answered = false;
      if (!fusion_receive_apply_into(*ctx, header.source_aid, header.base_cmd, header.tid,
                                     pkt.ts_text, pkt.body, rebuilt.get(), &planned, &answered)) {
        answer.assign(error_text(RequestError::kReceiveApplyFailed));
        return true;
      }
      if (header.base_cmd == kCmdDiff) registry_save(*ctx, header.source_aid, req.registry_root);
      if (answered) return true;
      text = as_text(rebuilt.get());
      break;
    }
    default:
      answer.assign(error_text(RequestError::kUnknownCommand));
      return true;
  }

  append_fact_json(text, meta, answer);
  return true;
}

std::optional<std::string> run_decompress_request(std::string_view json) {
  std::string answer;
  if (!run_decompress_request_into(json, answer)) return std::nullopt;
  return answer;
}

}  // namespace nucore
