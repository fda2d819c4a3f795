// The first peer: each fact as a JSON object, compressed per message with
// zstd and a dictionary trained on earlier messages, as a host that sends
// JSON would do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "facts.hpp"

namespace compare {

// {"id":"1","s":"ON","t":1458031648545,"sensors":[{"id":"Temp","s":"OK","v":20.48,"u":"Cel"},...]}
// with the values as written in the source.
[[nodiscard]] std::string fact_json_text(const Fact &fact);

class ZstdDictPeer {
 public:
  // A dictionary of at most dict_capacity bytes trained on samples, and
  // compression contexts at level. Nothing when training fails.
  [[nodiscard]] static std::unique_ptr<ZstdDictPeer> train(const std::vector<std::string> &samples,
                                                           size_t dict_capacity, int level,
                                                           std::string &error);
  ~ZstdDictPeer();
  ZstdDictPeer(const ZstdDictPeer &) = delete;
  ZstdDictPeer &operator=(const ZstdDictPeer &) = delete;

  // One message: the frame's size, or 0 on failure.
  [[nodiscard]] size_t compress(const std::string &message, uint8_t *out, size_t capacity);
  [[nodiscard]] size_t decompress(const uint8_t *frame, size_t size, char *out, size_t capacity);
  [[nodiscard]] size_t compress_bound(size_t size) const;
  [[nodiscard]] size_t dictionary_size() const { return dictionary_.size(); }

 private:
  ZstdDictPeer() = default;
  std::vector<uint8_t> dictionary_;
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace compare
