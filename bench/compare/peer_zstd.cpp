/*
 * Builds a fact's JSON text and compresses each message on its own with zstd against a dictionary
 * trained on sample messages. train joins the samples, trains the dictionary and creates one
 * context and one digested dictionary per direction. compress and decompress rely on those
 * objects, so a peer can only be obtained through train.
 */
#include "peer_zstd.hpp"

#include <zdict.h>
#include <zstd.h>

#include <charconv>

namespace compare {

// Owns the four zstd objects. The zstd free functions accept null, so a partly built set is
// released correctly too.
struct ZstdDictPeer::Contexts {
  ZSTD_CCtx *cctx = nullptr;
  ZSTD_DCtx *dctx = nullptr;
  ZSTD_CDict *cdict = nullptr;
  ZSTD_DDict *ddict = nullptr;
  ~Contexts() {
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);
    ZSTD_freeCDict(cdict);
    ZSTD_freeDDict(ddict);
  }
};

std::string fact_json_text(const Fact &fact) {
  std::string out = R"({"id":")";
  out += std::to_string(fact.node);
  out += R"(","s":")";
  out += kDeviceState;
  out += R"(","t":)";
  out += std::to_string(fact.time_ms);
  out += R"(,"sensors":[)";
  for (size_t k = 0; k < kSensorCount; ++k) {
    if (k > 0) out += ',';
    out += R"({"id":")";
    out += kSensors[k].id;
    out += R"(","s":")";
    out += kSensorState;
    out += R"(","v":)";
    out += fact.texts[k];
    out += R"(,"u":")";
    out += kSensors[k].unit;
    out += R"("})";
  }
  out += "]}";
  return out;
}

std::unique_ptr<ZstdDictPeer> ZstdDictPeer::train(const std::vector<std::string> &samples,
                                                  size_t dict_capacity, int level,
                                                  std::string &error) {
  // ZDICT_trainFromBuffer takes the samples back to back in one buffer, with a parallel array of
  // their sizes.
  std::string joined;
  std::vector<size_t> sizes;
  for (const auto &s : samples) {
    joined += s;
    sizes.push_back(s.size());
  }
  std::unique_ptr<ZstdDictPeer> peer(new ZstdDictPeer);
  peer->dictionary_.resize(dict_capacity);
  const size_t got = ZDICT_trainFromBuffer(peer->dictionary_.data(), dict_capacity, joined.data(),
                                           sizes.data(), static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(got)) {
    error = std::string("dictionary training failed: ") + ZDICT_getErrorName(got);
    return nullptr;
  }
  // Shrinks to the bytes actually trained, so dictionary_size reports that figure and not the
  // capacity.
  peer->dictionary_.resize(got);
  peer->contexts_ = std::make_unique<Contexts>();
  Contexts &c = *peer->contexts_;
  c.cctx = ZSTD_createCCtx();
  c.dctx = ZSTD_createDCtx();
  c.cdict = ZSTD_createCDict(peer->dictionary_.data(), got, level);
  c.ddict = ZSTD_createDDict(peer->dictionary_.data(), got);
  // Returning null destroys peer, and with it whichever contexts were created.
  if (!c.cctx || !c.dctx || !c.cdict || !c.ddict) {
    error = "zstd contexts could not be created";
    return nullptr;
  }
  return peer;
}

ZstdDictPeer::~ZstdDictPeer() = default;

size_t ZstdDictPeer::compress(const std::string &message, uint8_t *out, size_t capacity) {
  const size_t n = ZSTD_compress_usingCDict(contexts_->cctx, out, capacity, message.data(),
                                            message.size(), contexts_->cdict);
  // Any zstd error, such as an out smaller than the frame, becomes 0.
  return ZSTD_isError(n) ? 0 : n;
}

size_t ZstdDictPeer::decompress(const uint8_t *frame, size_t size, char *out, size_t capacity) {
  const size_t n =
      ZSTD_decompress_usingDDict(contexts_->dctx, out, capacity, frame, size, contexts_->ddict);
  return ZSTD_isError(n) ? 0 : n;
}

size_t ZstdDictPeer::compress_bound(size_t size) const {
  return ZSTD_compressBound(size);
}

}  // namespace compare
