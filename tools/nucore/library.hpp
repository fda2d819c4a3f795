// The library's sending and receiving calls, wrapped for the tool: an owned
// compressor, a batch sender and a receiver. Every call goes through the
// public C interface of the shared library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fact.hpp"
#include "vocabulary.hpp"

namespace nucore::tool {

// Owns one compressor handle; valid() is false when the vocabulary was refused.
class Compressor {
 public:
  explicit Compressor(const Vocabulary &vocabulary);
  ~Compressor();
  Compressor(const Compressor &) = delete;
  Compressor &operator=(const Compressor &) = delete;

  [[nodiscard]] bool valid() const { return handle_ != 0; }
  [[nodiscard]] uint64_t handle() const { return handle_; }
  [[nodiscard]] size_t longest_code() const { return longest_code_; }

 private:
  uint64_t handle_;
  size_t longest_code_;
};

// Collects facts and sends them with one bq_pipeline_batch_v1 call, which
// compresses, fuses and frames them under one lock of the sender's context.
class BatchSender {
 public:
  BatchSender(const Compressor &compressor, uint64_t ctx_id, std::string_view registry_root);

  void add(const Fact &fact, bool force_full);
  [[nodiscard]] size_t size() const { return items_; }

  // Sends the facts added since the last send. On success packets() holds
  // one entry per fact, in order; an empty entry is a fact that gave no
  // packet. false with a reason in error when the call itself failed.
  [[nodiscard]] bool send(std::string &error);
  [[nodiscard]] const std::vector<std::string_view> &packets() const { return packets_; }

 private:
  void start_request();

  const Compressor &compressor_;
  uint64_t ctx_id_;
  std::string registry_root_;
  std::string request_;
  std::vector<uint8_t> result_;
  std::vector<std::string_view> packets_;
  size_t items_ = 0;
  size_t result_bound_ = 4;
};

// Decodes packets with bq_fusion_decompress_json_v1 in the receiver's context.
class Receiver {
 public:
  Receiver(uint64_t ctx_id, std::string_view registry_root);

  // The library's JSON answer: a fact with "__packet_meta__", or an object
  // with "error". nullopt with a reason in error when the call returned 0.
  [[nodiscard]] std::optional<std::string_view> receive(std::string_view packet,
                                                        std::string &error);

 private:
  std::string request_head_;
  std::string request_tail_;
  std::string request_;
  std::vector<char> answer_;
};

// The library's version text, "brenvolquist_nucore/x.y.z".
[[nodiscard]] std::string library_version();

// The name of a packet command: FULL, HEART, DIFF (secure ones included).
[[nodiscard]] std::string_view command_name(uint8_t command);

}  // namespace nucore::tool
