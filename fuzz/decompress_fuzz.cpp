// bq_fusion_decompress_json_v1 on arbitrary request texts. Before each input
// the request's context is emptied and taught the known templates; the
// answer is then compared, byte for byte, with what this harness expects
// from its own reading of the request, the packet and the templates (error
// texts, CRC mismatch object, installed FULL line, HEART and DIFF lines
// rebuilt by a model of the receiver). Afterwards the context's record of
// the packet's device must match the model, and a registry file, when one
// was written, must hold exactly that record.
//
// A custom mutator works on the packet inside the request half of the time
// (mutating the decoded bytes and mostly fixing both checksums), so that
// mutations reach the decoder behind the CRC-16 check.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "brenvolquist_nucore.h"
#include "fusion/context_table.hpp"
#include "fusion/receive_packet.hpp"
#include "fuzz_support.hpp"
#include "known_templates.hpp"
#include "line/decompose.hpp"
#include "request/decompress_request.hpp"
#include "request/request_error.hpp"
#include "request/thread_caches.hpp"
#include "request_fields.hpp"
#include "store/registry_file.hpp"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

struct Template {
  std::string sig;
  std::vector<std::string> vals;
};
using Model = std::map<std::pair<uint32_t, uint32_t>, Template>;

std::string request_json(uint64_t ctx_id, std::string_view packet_b64, std::string_view root) {
  std::string j =
      "{\"ctx_id\":" + std::to_string(ctx_id) + ",\"packet_b64\":" + fuzz::json_string(packet_b64);
  if (!root.empty()) j += ",\"registry_root\":" + fuzz::json_string(root);
  return j + "}";
}

// The answer the library must give; the model learns what the packet taught.
std::string expected_answer(const std::optional<nucore::testing_support::DecompressFields> &req,
                            Model &model) {
  if (!req) return std::string(nucore::error_text(nucore::RequestError::kInvalidJson));
  const auto bytes = fuzz::base64_std(req->packet_b64);
  if (!bytes) return std::string(nucore::error_text(nucore::RequestError::kInvalidPacketB64));
  if (bytes->size() < 5)
    return std::string(nucore::error_text(nucore::RequestError::kPacketTooShort));
  const auto p = fuzz::read_packet(*bytes);
  if (!p) return std::string(nucore::error_text(nucore::RequestError::kIncompleteHeader));
  if (!p->crc16_ok)
    return "{\"__packet_meta__\":" + fuzz::packet_meta(*p) + ",\"error\":\"CRC16 mismatch\"}";
  const uint8_t base = bq_cmd_normalize_data(p->cmd);
  const auto key = std::make_pair(p->aid, uint32_t{p->tid});
  if (base == 63) {
    if (!nucore::line_within_limits(p->body))
      return std::string(nucore::error_text(nucore::RequestError::kReceiveApplyFailed));
    const std::string_view text = fuzz::utf8_ok(p->body) ? p->body : std::string_view();
    if (auto d = nucore::decompose_line(text)) model[key] = {d->sig, d->vals};
    return fuzz::expected_fact(fuzz::without_prefix(text), *p);
  }
  if (base != 127 && base != 170)
    return std::string(nucore::error_text(nucore::RequestError::kUnknownCommand));
  const auto found = model.find(key);
  if (found == model.end())
    return std::string(nucore::error_text(nucore::RequestError::kReceiveApplyFailed));
  std::optional<std::vector<std::string>> vals = found->second.vals;
  if (base == 170) vals = fuzz::apply_diff(found->second.vals, p->body);
  if (!vals) return std::string(nucore::error_text(nucore::RequestError::kReceiveApplyFailed));
  std::string six(bytes->substr(4 * size_t{p->r} + 3, 6));
  const auto line = fuzz::fill(found->second.sig, nucore::base64_url_encode(six), *vals);
  if (!line || line->size() > nucore::kMaxLineBytes)
    return std::string(nucore::error_text(nucore::RequestError::kReceiveApplyFailed));
  found->second.vals = *vals;
  return fuzz::expected_fact(*line, *p);  // a rebuilt line keeps its ';'
}

std::optional<std::string> read_whole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void check_state(nucore::FusionContext &ctx, const Model &model, uint32_t aid,
                 const std::string &root) {
  nucore::GuardedMutex::Hold hold(ctx.lock);
  FUZZ_CHECK(hold.usable());
  const auto dev = ctx.devices.find(aid);
  for (const auto &[key, t] : model) {
    if (key.first != aid) continue;
    FUZZ_CHECK(dev != ctx.devices.end());
    const nucore::Template *held = dev->second.find(key.second);
    FUZZ_CHECK(held != nullptr && held->sig == t.sig);
    FUZZ_CHECK(held->vals == t.vals);
  }
  if (dev == ctx.devices.end()) return;
  fuzz::check_lookups(dev->second);
  if (root.empty()) return;
  if (const auto file = read_whole(nucore::registry_path(root, aid)))
    FUZZ_CHECK(*file == nucore::registry_serialize(aid, dev->second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz::FreshContexts fresh;
  const std::string_view json = fuzz::text_of(data, size);
  const auto req = nucore::testing_support::read_decompress_fields(json);
  std::string request(json);
  std::string root;
  Model model;
  std::shared_ptr<nucore::FusionContext> ctx;
  if (req) {
    if (!req->registry_root.empty()) {
      root = fuzz::fresh_dir("rx");
      request = request_json(req->ctx_id, req->packet_b64, root);
    }
    ctx = nucore::context_for(req->ctx_id, nucore::thread_context_cache());
    for (const auto &k : fuzz::known_templates()) {
      (void)nucore::receive_full_line(*ctx, k.aid, k.tid, k.line, "");
      const auto d = nucore::decompose_line(k.line);
      model[{k.aid, k.tid}] = {d->sig, d->vals};
    }
  }
  const std::string expected = expected_answer(req, model);
  const auto answer =
      fuzz::call_into(expected.size() + 16 * size + 1024, [&](char *out, size_t cap) {
        return bq_fusion_decompress_json_v1(request.data(), request.size(), out, cap);
      });
  if (size == 0) {
    FUZZ_CHECK(!answer.has_value());
    return 0;
  }
  FUZZ_CHECK(answer.has_value());
  fuzz::check_answer_json(*answer);
  if (*answer != expected) {
    std::fprintf(stderr, "answer:   %s\nexpected: %s\n", answer->c_str(), expected.c_str());
    FUZZ_CHECK(*answer == expected);
  }
  fuzz::count(expected.starts_with("{\"__packet_meta__\":{") ? "decoded" : expected.c_str());
  if (!req) return 0;
  const auto bytes = fuzz::base64_std(req->packet_b64);
  const auto p = bytes ? fuzz::read_packet(*bytes) : std::nullopt;
  if (p && p->crc16_ok) check_state(*ctx, model, p->aid, root);
  return 0;
}

// Half of the mutations work on the packet: decode it, mutate its bytes,
// mostly fix both checksums, and write the request again.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::minstd_rand rng(seed);
  if (rng() % 2 == 0) return LLVMFuzzerMutate(data, size, max_size);
  const auto req = nucore::testing_support::read_decompress_fields(fuzz::text_of(data, size));
  const auto bytes = req ? fuzz::base64_std(req->packet_b64) : std::nullopt;
  if (!bytes) return LLVMFuzzerMutate(data, size, max_size);
  std::string packet = bytes->empty() ? std::string(1, '\0') : *bytes;
  const size_t used = packet.size();
  packet.resize(used + 64);
  packet.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t *>(packet.data()), used, packet.size()));
  if (rng() % 8 != 0) fuzz::fix_checksums(packet);
  const std::string b64 = nucore::base64_std_encode(packet);
  const std::string out = request_json(req->ctx_id, b64, req->registry_root);
  if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}
