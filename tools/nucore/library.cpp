#include "library.hpp"

#include "brenvolquist_nucore.h"
#include "packet_text.hpp"

namespace nucore::tool {
namespace {

// Frame bytes of a packet, the length of its batch entry, and the "<aid>;"
// in front of a FULL packet's line.
constexpr size_t kEntryOverhead = 16 + 4 + 11;
// A receiver's answer is bounded by the templates it holds, not by the
// request; this is the first buffer, grown when an answer does not fit.
constexpr size_t kFirstAnswerCapacity = 1 << 20;

void put_u32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put_u64(std::string &out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

uint32_t get_u32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

Compressor::Compressor(const Vocabulary &vocabulary) : longest_code_(vocabulary.longest_code()) {
  const std::string blob = vocabulary.registry_blob();
  handle_ = bq_compressor_create_v1(reinterpret_cast<const uint8_t *>(blob.data()), blob.size());
}

Compressor::~Compressor() {
  if (handle_ != 0) bq_compressor_free_v1(handle_);
}

BatchSender::BatchSender(const Compressor &compressor, uint64_t ctx_id,
                         std::string_view registry_root)
    : compressor_(compressor), ctx_id_(ctx_id), registry_root_(registry_root) {
  start_request();
}

void BatchSender::start_request() {
  request_.clear();
  put_u64(request_, compressor_.handle());
  put_u64(request_, ctx_id_);
  put_u32(request_, 0);  // the item count, set by send
  put_u32(request_, static_cast<uint32_t>(registry_root_.size()));
  request_ += registry_root_;
  items_ = 0;
  result_bound_ = 4;
}

void BatchSender::add(const Fact &fact, bool force_full) {
  put_u32(request_, device_address(fact));
  request_ += force_full ? '\x01' : '\x00';
  const size_t length_at = request_.size();
  put_u32(request_, 0);
  append_fact_record(request_, fact);
  const auto record_size = static_cast<uint32_t>(request_.size() - length_at - 4);
  for (int i = 0; i < 4; ++i) {
    request_[length_at + static_cast<size_t>(i)] =
        static_cast<char>((record_size >> (24 - 8 * i)) & 0xFF);
  }
  ++items_;
  result_bound_ += kEntryOverhead + line_bound(fact, compressor_.longest_code());
}

bool BatchSender::send(std::string &error) {
  packets_.clear();
  for (int i = 0; i < 4; ++i) {
    request_[16 + static_cast<size_t>(i)] = static_cast<char>((items_ >> (24 - 8 * i)) & 0xFF);
  }
  // The batch changes templates before it delivers, so it cannot be asked
  // twice: the buffer is sized for the longest result the facts can give.
  if (result_.size() < result_bound_) result_.resize(result_bound_);
  const int32_t n = bq_pipeline_batch_v1(reinterpret_cast<const uint8_t *>(request_.data()),
                                         request_.size(), result_.data(), result_.size());
  const size_t sent = items_;
  start_request();
  if (n == 0) {
    error = "the library refused the batch (unknown compressor or no fusion context)";
    return false;
  }
  if (n < 0) {
    error = "a batch result of " + std::to_string(-n) + " bytes did not fit " +
            std::to_string(result_.size()) + " bytes";
    return false;
  }
  const uint8_t *p = result_.data();
  const auto size = static_cast<size_t>(n);
  size_t pos = 4;
  while (pos + 4 <= size && packets_.size() < sent) {
    const uint32_t length = get_u32(p + pos);
    pos += 4;
    if (length > size - pos) break;
    packets_.emplace_back(reinterpret_cast<const char *>(p + pos), length);
    pos += length;
  }
  packets_.resize(sent);  // entries the library did not give are empty
  return true;
}

Receiver::Receiver(uint64_t ctx_id, std::string_view registry_root)
    : answer_(kFirstAnswerCapacity) {
  request_head_ = "{\"ctx_id\":" + std::to_string(ctx_id) + ",\"packet_b64\":\"";
  request_tail_ = "\"";
  if (!registry_root.empty()) {
    request_tail_ += ",\"registry_root\":";
    append_json_string(request_tail_, registry_root);
  }
  request_tail_ += '}';
}

std::optional<std::string_view> Receiver::receive(std::string_view packet, std::string &error) {
  request_ = request_head_;
  append_base64(request_, packet);
  request_ += request_tail_;
  // An answer that did not fit is asked again with room for it: receiving
  // the same packet twice leaves the same templates and values.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int32_t n = bq_fusion_decompress_json_v1(request_.data(), request_.size(), answer_.data(),
                                                   answer_.size());
    if (n > 0) return std::string_view(answer_.data(), static_cast<size_t>(n));
    if (n == 0) {
      error = "the library could not decode the packet (no fusion context)";
      return std::nullopt;
    }
    answer_.resize(static_cast<size_t>(-n));
  }
  error = "the library's answer did not fit twice";
  return std::nullopt;
}

std::string library_version() {
  char text[32] = {};
  return bq_nucore_version(text, sizeof text) == 1 ? std::string(text) : std::string("unknown");
}

std::string_view command_name(uint8_t command) {
  switch (bq_cmd_normalize_data(command)) {
    case BQ_CMD_FULL:
      return "FULL";
    case BQ_CMD_HEART:
      return "HEART";
    case BQ_CMD_DIFF:
      return "DIFF";
    default:
      return "";
  }
}

}  // namespace nucore::tool
