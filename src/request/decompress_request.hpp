// The receiving request: a JSON object (or array in the same order)
//   {"ctx_id": u64, "packet_b64": "<standard Base64>", "registry_root": "<dir>"|null}
// naming the fusion context and carrying one framed packet. The answer is the
// decoded fact as compact JSON with the packet header under "__packet_meta__",
// or one of the fixed error texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "frame/packet.hpp"
#include "fusion/context_table.hpp"
#include "fusion/receive_packet.hpp"
#include "line/fact_json.hpp"
#include "request/request_error.hpp"

namespace nucore {

// The request as read: texts are views into the JSON text, or into their
// own scratch when they held escapes (so a request is not copied or moved
// while its views are in use).
struct DecompressRequest {
  uint64_t ctx_id = 0;
  std::string_view packet_b64;
  std::string_view registry_root;  // empty: memory only
  std::string packet_scratch;
  std::string root_scratch;
};

// Fails (kInvalidJson) when the text is no valid request: malformed JSON, a
// known member twice or of the wrong type, no packet_b64, anything but white
// space after the value, or an array of other than two or three elements.
[[nodiscard]] Result<void, RequestError> read_decompress_request(std::string_view json,
                                                                 DecompressRequest &req);

// The "__packet_meta__" object of a packet's answer, its keys in ascending
// order. The text before the timestamp is kept for the next packet whose
// other header fields are the same (a device's packets under one template).
class PacketMetaText {
 public:
  static constexpr size_t kMaxBytes = 192;  // fixed texts 98 bytes, numbers at most 53

  // The object of h, valid until the next call.
  [[nodiscard]] std::string_view write(const PacketHeader &h);
  // The object of h and its timestamp's digits for an answer, split before
  // the last eight digits of a timestamp of more than eight (the kept text
  // then holds older ones there); valid until the next call.
  [[nodiscard]] AnswerStamp stamp(const PacketHeader &h);

 private:
  bool kept_ = false;
  PacketHeader key_;  // its timestamp is not part of the key
  size_t prefix_ = 0;
  size_t end_ = 0;
  // The timestamp's digits above its last eight, while the text holds them
  // (they change about once a day for timestamps in milliseconds); 0: none.
  uint64_t high_ = 0;
  char text_[kMaxBytes];
};

// The fact plans of the signatures met last, with the texts of their last
// answers. A receiver of many devices meets many signatures (each holds its
// device's id): up to kWays signatures share a set, chosen by the device and
// template id they came under, and a new one takes the place of the set's
// least recently used. The entries (about 95 KB) are on the heap, so that
// a call that has no thread's cache to borrow and makes its own does not
// take them from its stack.
class PlanCache {
 public:
  static constexpr size_t kSets = 64;
  static constexpr size_t kWays = 4;

  struct Entry {
    std::string sig;
    FactPlan plan;
    bool filled = false;
    uint64_t used = 0;  // the cache's count of lookups when last found
    PacketMetaText meta;
  };
  [[nodiscard]] Entry &entry(uint32_t aid, uint32_t tid, std::string_view sig);

 private:
  std::vector<Entry> entries_ = std::vector<Entry>(kSets * kWays);
  uint64_t lookups_ = 0;
};

// What a thread keeps from one received packet to the next.
struct ReceiveCaches {
  ReceiveScratch line;
  PlanCache plans;
  PacketMetaText meta;              // for answers written from the line
  ContextCache *context = nullptr;  // the thread's context cache; null: none
};

// Where the answer of a request goes: into text, or, when the caller gave a
// buffer (direct) and the answer is known to fit in it, straight there, and
// direct_size says how many bytes it took (0: the answer is in text).
struct Answer {
  std::string &text;
  std::span<char> direct;
  size_t direct_size = 0;
};

// Runs one request and writes the answer (the earlier content of its text
// dropped): the fact, the CRC mismatch object or a fixed error text. False
// when no context can be had or its lock is unusable. The request's text is
// read whole before the direct buffer is written, so the two may be one.
[[nodiscard]] bool run_decompress_request_into(std::string_view json, Answer &answer,
                                               ReceiveCaches &caches);

}  // namespace nucore
