// bq_fusion_run_json_v1 on arbitrary request texts, each in fresh contexts.
// An invalid request or line must be answered with its error text. A valid
// one is followed through the whole protocol: its FULL packet, the same line
// again (HEART, or FULL when forced), the line with one value changed (DIFF,
// or FULL when a DIFF cannot carry it) and, when the request names a
// registry root, the line once more after every context has been dropped
// (HEART again: both sides come back from their files). Every packet is
// checked against the line and decompressed by a receiver context, whose
// fact must equal the fact of the line that was sent.
//
// A request's registry root is replaced by a directory of this process, so
// no fuzzed path is ever written to.
#include <cstdint>
#include <string>

#include "brenvolquist_nucore.h"
#include "fusion/context_table.hpp"
#include "fuzz_support.hpp"
#include "line/address_prefix.hpp"
#include "request/request_error.hpp"
#include "request/run_request.hpp"
#include "request_fields.hpp"

namespace {

struct Flow {
  uint64_t ctx_id;
  uint64_t rx_ctx_id;
  std::optional<uint32_t> src_aid;
  std::string strategy;
  std::string tx_root, rx_root;
  bool relay = false;
};

std::string run(const Flow &f, std::string_view request) {
  const auto answer = fuzz::call_into(request.size() + 64, [&](char *out, size_t cap) {
    const auto run_call = f.relay ? bq_fusion_relay_json_v1 : bq_fusion_run_json_v1;
    return run_call(request.data(), request.size(), reinterpret_cast<uint8_t *>(out), cap);
  });
  return answer.value_or(std::string());
}

std::string send(const Flow &f, std::string_view raw_input) {
  return run(f, fuzz::run_request(f.ctx_id, raw_input, f.strategy, f.src_aid, f.tx_root));
}

std::string receive(const Flow &f, std::string_view packet) {
  return fuzz::decompress(fuzz::decompress_request(f.rx_ctx_id, packet, f.rx_root));
}

// The packet of a line: a well-formed frame of route count 1 for the device,
// with the line's timestamp bytes.
fuzz::Packet check_packet(std::string_view packet, uint32_t aid, std::string_view ts_six) {
  const auto p = fuzz::read_packet(packet);
  FUZZ_CHECK(p.has_value());
  FUZZ_CHECK(p->crc8_ok && p->crc16_ok);
  FUZZ_CHECK(p->r == 1 && p->aid == aid);
  FUZZ_CHECK(p->ts == fuzz::be48(ts_six));
  return *p;
}

bool is_fact(std::string_view answer) {
  return answer.starts_with("{\"__packet_meta__\":{");
}

uint64_t mix(const uint8_t *data, size_t size) {
  uint64_t h = 1469598103934665603u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211u;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz::FreshContexts fresh;
  const std::string_view json = fuzz::text_of(data, size);
  const auto req = nucore::testing_support::read_run_fields(json);
  Flow f{};
  f.relay = mix(data, size) & 1;
  std::string request(json);
  if (req && !req->registry_root.empty()) {
    f.tx_root = fuzz::fresh_dir("tx");
    f.rx_root = fuzz::fresh_dir("rx");
    request =
        fuzz::run_request(req->ctx_id, req->raw_input, req->strategy, req->src_aid, f.tx_root);
  }
  const std::string first = run(f, request);
  if (size == 0) {
    FUZZ_CHECK(first.empty());
    return 0;
  }
  if (!req) {
    FUZZ_CHECK(first == nucore::error_text(nucore::RequestError::kInvalidJson));
    return 0;
  }
  const auto line = nucore::decompose_line(req->raw_input);
  if (!line) {
    FUZZ_CHECK(first == nucore::error_text(nucore::RequestError::kAutoDecomposeFailed));
    return 0;
  }
  const auto ts = nucore::base64_url_decode(line->ts_text);
  if (!ts || ts->size() < 6) {  // a timestamp that cannot be framed: answer 0
    FUZZ_CHECK(first.empty());
    return 0;
  }
  const std::string_view ts_six = std::string_view(*ts).substr(0, 6);
  f.ctx_id = req->ctx_id;
  f.rx_ctx_id = (req->ctx_id == 0 ? 1 : req->ctx_id) == 5 ? 6 : 5;
  f.strategy = req->strategy;
  f.src_aid = req->src_aid;
  const uint32_t aid = req->src_aid ? *req->src_aid : nucore::line_prefix_address(req->raw_input);
  const bool forced = nucore::strategy_forces_full(req->strategy);
  const bool exact = fuzz::rebuilds_exactly(*line);
  const std::string_view raw = req->raw_input;

  fuzz::count(exact ? "valid line, exact" : "valid line");
  // 1. A new device in a fresh context: FULL of template 24, the raw input as body.
  auto p = check_packet(first, aid, ts_six);
  FUZZ_CHECK(p.cmd == 63 && p.tid == 24 && p.body == raw);
  FUZZ_CHECK(receive(f, first) == fuzz::expected_fact(fuzz::without_prefix(raw), p));

  // 2. The same line again.
  std::string packet = send(f, raw);
  p = check_packet(packet, aid, ts_six);
  FUZZ_CHECK(p.tid == 24);
  if (forced) {
    FUZZ_CHECK(p.cmd == 63 && p.body == raw);
  } else {
    FUZZ_CHECK(p.cmd == 127 && p.body.empty());
  }
  std::string fact = receive(f, packet);
  FUZZ_CHECK(is_fact(fact));
  if (exact || forced) FUZZ_CHECK(fact == fuzz::expected_fact(fuzz::without_prefix(raw), p));

  // 3. One value changed. The line is written from the signature (so its
  // address goes into src_aid) and must decompose back to it.
  std::string last_text(fuzz::without_prefix(raw));
  std::string last_raw(raw);
  if (exact && !line->vals.empty()) {
    const size_t slot = mix(data, size) % line->vals.size();
    std::vector<std::string> vals = line->vals;
    vals[slot] += 'Z';
    const auto text = fuzz::fill(line->sig, line->ts_text, vals);
    FUZZ_CHECK(text.has_value());
    const std::string raw2 = "0;" + *text;
    const auto again = nucore::decompose_line(raw2);
    FUZZ_CHECK(again && again->sig == line->sig && again->vals == vals &&
               again->ts_text == line->ts_text);
    f.src_aid = aid;
    packet = send(f, raw2);
    p = check_packet(packet, aid, ts_six);
    FUZZ_CHECK(p.tid == 24);
    if (!forced && vals.size() <= 128 && vals[slot].size() <= 255) {
      FUZZ_CHECK(p.cmd == 170 && p.body == fuzz::diff_body(line->vals, vals));
    } else {
      FUZZ_CHECK(p.cmd == 63 && p.body == raw2);
    }
    FUZZ_CHECK(receive(f, packet) == fuzz::expected_fact(*text, p));
    fuzz::count(p.cmd == 170 ? "changed value: DIFF" : "changed value: FULL");
    last_text = *text;
    last_raw = raw2;
  }

  // 4. Every context dropped: the sender's template and values, and the
  // receiver's, come back from the registry files.
  if (f.tx_root.empty()) return 0;
  nucore::clear_contexts_for_testing();
  packet = send(f, last_raw);
  p = check_packet(packet, aid, ts_six);
  FUZZ_CHECK(p.tid == 24 && p.cmd == (forced ? 63 : 127));
  fact = receive(f, packet);
  if (exact) FUZZ_CHECK(fact == fuzz::expected_fact(last_text, p));
  fuzz::count(exact ? "reload exact" : "reload");
  return 0;
}
