/*
 * Turns one receive request into its JSON answer. run_decompress_request_into gets the packet
 * through request_packet, which tries the compact request form first, decoding Base64 straight
 * into a 512-byte stack buffer, and otherwise reads the JSON in full, moving larger packets to the
 * heap. It then reads the packet header, answers a CRC mismatch without touching any context, and
 * applies the packet to the fusion context. Answers come from a cached fact plan (PlanCache) or
 * from the received line. The ReceiveCaches passed in carry the plans and PacketMetaText texts
 * from one call to the next.
 */
#include "request/decompress_request.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <span>

#include "codec/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/decimal_text.hpp"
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
  // Escaped text is decoded into packet_scratch, so packet_b64 may be a view into req rather than
  // into the JSON.
  const auto v = in.read_string(req.packet_scratch);
  if (!v) return false;
  req.packet_b64 = *v;
  return true;
}

bool read_registry_root(JsonReader &in, DecompressRequest &req) {
  // null clears the root, which means memory only; any value other than a string or null fails the
  // request.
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
// These three arrays run in parallel: entry i of kFields reads the member named by entry i of
// kFieldNames, and the array form reads its elements in this order. kPacketField is packet_b64's
// index in both.
constexpr FieldReader kFields[] = {read_ctx_id, read_packet_b64, read_registry_root};
constexpr std::string_view kFieldNames[] = {"ctx_id", "packet_b64", "registry_root"};
constexpr size_t kPacketField = 1;

bool read_object(JsonReader &in, DecompressRequest &req) {
  if (!in.begin_object()) return false;
  // A known member seen twice fails the request; an unknown member is skipped, whatever its value.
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
  // Only packet_b64 is required; ctx_id stays 0 when it is absent.
  return seen[kPacketField];
}

bool read_array(JsonReader &in, DecompressRequest &req) {
  if (!in.begin_array()) return false;
  size_t count = 0;
  for (;;) {
    const JsonStep step = in.next_element();
    if (step == JsonStep::kEnd) break;
    // A fourth element fails the request, since there is no field to read it into.
    if (step == JsonStep::kFail || count == std::size(kFields)) return false;
    if (!kFields[count](in, req)) return false;
    ++count;
  }
  // At least ctx_id and packet_b64 are needed: [5] fails, while [5,"AAAA"] and [5,"AAAA",null]
  // pass.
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
  // req is written only after the whole text has matched, so a failed attempt leaves it untouched.
  req.ctx_id = *ctx_id;
  req.packet_b64 = *packet;
  return true;
}

// The header object up to the timestamp's number, at p; returns the end.
char *write_meta_prefix(const PacketHeader &h, char *p) {
  const auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  // The keys are written in ascending order. The text ends just after "timestamp_raw": so the
  // caller can append the digits and the closing brace.
  const auto number = [&p](uint64_t v) { p = write_decimal(p, v); };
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
  return p;
}

// Compares every header field write_meta_prefix prints except the timestamp, so equal headers
// yield the same prefix text.
bool same_but_timestamp(const PacketHeader &a, const PacketHeader &b) {
  return a.base_cmd == b.base_cmd && a.cmd == b.cmd && a.crc16_ok == b.crc16_ok &&
         a.secure == b.secure && a.source_aid == b.source_aid && a.tid == b.tid;
}

void append_crc_mismatch(const PacketHeader &h, std::string &out) {
  // A fresh PacketMetaText is used here, so nothing is kept between mismatches.
  PacketMetaText meta;
  out.append(R"({"__packet_meta__":)");
  out.append(meta.write(h));
  out.append(R"(,"error":"CRC16 mismatch"})");
}

std::string_view as_text(std::string_view bytes) {
  // A line that is not valid UTF-8 is given as empty text.
  return is_valid_utf8(bytes) ? bytes : std::string_view();
}

// Packets up to this size are decoded on the stack.
constexpr size_t kStackPacketBytes = 512;

// The compact form with its packet decoded into head straight from the
// request text: the packet's length, or nothing when the request is not of
// this form, its Base64 is no strict run up to the closing quote (an escape,
// say) or the packet is longer than head. The general reading then decides,
// so the answer is the same either way.
std::optional<size_t> read_compact_packet(std::string_view json, DecompressRequest &req,
                                          std::span<uint8_t> head) {
  CompactJson in(json);
  if (!in.literal(R"({"ctx_id":)")) return std::nullopt;
  const auto ctx_id = in.integer();
  if (!ctx_id || !in.literal(R"(,"packet_b64":")")) return std::nullopt;
  const std::string_view b64 = in.rest();
  const auto run = base64_std_decode_run(b64, head);
  // The decoded run must be followed by exactly "} to end the request. A run that decodes to more
  // than head holds also falls back to the general reading.
  if (!run || run->decoded_size > head.size() || b64.substr(run->text_size) != R"("})")
    return std::nullopt;
  req.ctx_id = *ctx_id;
  req.packet_b64 = b64.substr(0, run->text_size);
  return run->decoded_size;
}

// The request's packet, decoded into stack when it fits and into heap
// otherwise, or the error to answer.
Result<std::span<const uint8_t>, RequestError> request_packet(
    std::string_view json, DecompressRequest &req, std::span<uint8_t, kStackPacketBytes> stack,
    std::string &heap) {
  // On nullopt, read_decompress_request starts over from a reset req, so a partial fast-path match
  // leaves nothing behind.
  if (const auto size = read_compact_packet(json, req, stack))
    return std::span<const uint8_t>(stack.data(), *size);
  if (!read_decompress_request(json, req)) return failure(RequestError::kInvalidJson);
  const auto decoded = base64_std_decode_head(req.packet_b64, stack);
  if (!decoded) return failure(RequestError::kInvalidPacketB64);
  // The size reported by the head decode picks the buffer: up to 512 bytes the stack already holds
  // the packet; above that, the whole text is decoded again into heap.
  if (*decoded <= kStackPacketBytes) return std::span<const uint8_t>(stack.data(), *decoded);
  heap = *base64_std_decode(req.packet_b64);
  return as_bytes(heap);
}

}  // namespace

// The prefix is rebuilt, and high_ reset, only when a header field other than the timestamp
// changes. When the digits above the last eight equal high_, the timestamp has the same length, so
// end_ stays valid and only those eight digits differ. For example, 1700000000123 gives high 17000
// and low8 123, which is written as 00000123.
AnswerStamp PacketMetaText::stamp(const PacketHeader &h) {
  if (!kept_ || !same_but_timestamp(h, key_)) {
    prefix_ = static_cast<size_t>(write_meta_prefix(h, text_) - text_);
    key_ = h;
    kept_ = true;
    high_ = 0;
  }
  const uint64_t high = h.timestamp_raw / 100'000'000;
  if (high == 0 || high != high_) {
    char *p = write_decimal(text_ + prefix_, h.timestamp_raw);
    *p++ = '}';
    end_ = static_cast<size_t>(p - text_);
    high_ = high;
  }
  // No split: the meta view includes the closing brace, and the timestamp view stops just before
  // it.
  if (high_ == 0)
    return {std::string_view(text_, end_), std::string_view(text_ + prefix_, end_ - 1 - prefix_)};
  // Split: both views stop before the last eight digits and the brace, since the text may still
  // hold an older timestamp's digits there. The caller writes low8 itself.
  return {std::string_view(text_, end_ - 9), std::string_view(text_ + prefix_, end_ - 9 - prefix_),
          static_cast<uint32_t>(h.timestamp_raw % 100'000'000), true};
}

std::string_view PacketMetaText::write(const PacketHeader &h) {
  const AnswerStamp s = stamp(h);
  // Overwrites the kept low digits with this timestamp's, making the whole text current.
  if (s.split) write_eight_digits(text_ + end_ - 9, s.low8);
  return std::string_view(text_, end_);
}

PlanCache::Entry &PlanCache::entry(uint32_t aid, uint32_t tid, std::string_view sig) {
  // The set by the device and template (a signature holds the device's id);
  // the signature itself decides.
  const uint64_t mixed = (uint64_t{aid} << 32 | tid) * 0x9E3779B97F4A7C15ull;
  Entry *const set = entries_.data() + (mixed >> 32) % kSets * kWays;
  ++lookups_;
  // Unfilled entries have used 0 while every filled one has at least 1, so empty ways are taken
  // before any eviction; on a tie, the first way wins.
  Entry *oldest = set;
  for (Entry *e = set; e != set + kWays; ++e) {
    if (e->filled && same_bytes(e->sig, sig)) {
      e->used = lookups_;
      return *e;
    }
    if (e->used < oldest->used) oldest = e;
  }
  // Only sig, plan and bookkeeping are replaced. meta keeps the previous occupant's text, and its
  // own key check decides whether that text can be reused.
  oldest->sig.assign(sig);
  plan_fact(sig, oldest->plan);
  oldest->filled = true;
  oldest->used = lookups_;
  return *oldest;
}

Result<void, RequestError> read_decompress_request(std::string_view json, DecompressRequest &req) {
  // The compact form is tried first. On failure req is reset and the text is read as an object or
  // an array, chosen by its first token; any other kind fails.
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

// Every bad request or packet is answered with text and returns true. Only a missing context or an
// unusable lock returns false.
bool run_decompress_request_into(std::string_view json, Answer &out, ReceiveCaches &caches) {
  std::string &answer = out.text;
  answer.clear();
  out.direct_size = 0;
  DecompressRequest req;
  uint8_t stack_packet[kStackPacketBytes];
  std::string heap_packet;
  const auto got = request_packet(json, req, stack_packet, heap_packet);
  if (!got) {
    answer.assign(error_text(got.error()));
    return true;
  }
  const std::span<const uint8_t> packet = *got;
  const auto read = read_packet(packet);
  if (!read) {
    // kTooShort maps to "Packet too short"; every other packet error is answered as an incomplete
    // header.
    answer.assign(read.error() == PacketError::kTooShort
                      ? error_text(RequestError::kPacketTooShort)
                      : error_text(RequestError::kIncompleteHeader));
    return true;
  }
  const PacketHeader &header = read->header;
  // A CRC mismatch is answered before the context is looked up, so the packet changes no state.
  if (!header.crc16_ok) {
    append_crc_mismatch(header, answer);
    return true;
  }

  const ContextUse ctx = use_context(req.ctx_id, caches.context);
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

  // Most answers are written from the template's signature and the values
  // directly; the others from the line.
  if (!received->built) {
    PlanCache::Entry &planned = caches.plans.entry(header.source_aid, header.tid, received->sig);
    const AnswerStamp stamp = planned.meta.stamp(header);
    // A size of 0 means the plan cannot write these values, and the answer falls through to the
    // line. Otherwise the answer goes to the caller's buffer when it fits, leaving text empty as
    // cleared above.
    if (const size_t size = prepare_planned_fact(planned.plan, received->values, stamp.meta_size(),
                                                 stamp.ts_size())) {
      if (size <= out.direct.size()) {
        write_planned_fact(planned.plan, stamp, out.direct.data());
        out.direct_size = size;
      } else {
        answer.resize(size);
        write_planned_fact(planned.plan, stamp, answer.data());
      }
      return true;
    }
  }
  // Lines that were built, and plans that declined, are answered from the line text with the
  // header object kept in caches.meta.
  append_fact_json(as_text(line_text(*received, caches.line)), caches.meta.write(header), answer);
  return true;
}

}  // namespace nucore
