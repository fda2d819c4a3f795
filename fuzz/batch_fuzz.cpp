// bq_pipeline_batch_v1 on arbitrary batch requests, each in fresh contexts.
// The handle field picks the case (0: zero handle, 1: a freed compressor,
// otherwise a fixed live compressor) and a non-empty UTF-8 registry root is
// replaced by a directory of this process. The result is walked against this
// harness's own reading of the items: one entry per item up to the first
// truncated one, an empty entry exactly for a fact that does not compress,
// and otherwise a packet for the item's device whose FULL body is the
// address and line. Every packet is decompressed by a receiver context that
// must rebuild the fact of the item's line. With a registry root, the last
// item of each device is sent again after every context was dropped: a
// HEART under the same template, which the receiver (back from its own
// files) still decodes.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "brenvolquist_nucore.h"
#include "fusion/context_table.hpp"
#include "fuzz_support.hpp"

namespace {

uint64_t make_compressor() {
  std::string blob;
  fuzz::put_u32(blob, 4);
  blob += '\x01';
  fuzz::put_u32(blob, 2);
  for (const char *s : {"km", "K",
                        "\xC2\xB0"
                        "c",
                        "C"})
    fuzz::put_bytes(blob, s);
  fuzz::put_u32(blob, 2);
  for (const char *s : {"on", "1", "ok", "O"}) fuzz::put_bytes(blob, s);
  const uint64_t h = bq_compressor_create_v1(fuzz::bytes_of(blob).data(), blob.size());
  FUZZ_CHECK(h != 0);
  return h;
}

uint64_t live_handle() {
  static const uint64_t h = make_compressor();
  return h;
}

uint64_t dead_handle() {
  static const uint64_t h = [] {
    const uint64_t d = make_compressor();
    FUZZ_CHECK(bq_compressor_free_v1(d) == 1);
    return d;
  }();
  return h;
}

struct Item {
  uint32_t aid;
  bool force;
  std::string_view fact;
};

struct Request {
  uint64_t ctx_id = 0;
  uint32_t declared = 0;
  std::string_view root;
  size_t items_at = 0;
  std::vector<Item> items;
  bool truncated = false;  // an item ran past the end
};

std::optional<Request> read_request(std::string_view bytes) {
  fuzz::Cursor c{fuzz::bytes_of(bytes)};
  Request r;
  uint64_t handle = 0;
  uint32_t root_len = 0;
  if (!c.u64(handle) || !c.u64(r.ctx_id) || !c.u32(r.declared) || !c.u32(root_len) ||
      !c.take(root_len, r.root))
    return std::nullopt;
  r.items_at = c.pos;
  for (uint32_t i = 0; i < r.declared; ++i) {
    Item item{};
    uint8_t force = 0;
    if (!c.u32(item.aid) || !c.u8(force) || !c.len_bytes(item.fact)) {
      r.truncated = true;
      break;
    }
    item.force = force != 0;
    r.items.push_back(item);
  }
  return r;
}

std::optional<std::string> compress(std::string_view fact) {
  return fuzz::call_into(4 * fact.size() + 1024, [&](char *out, size_t cap) {
    return bq_compress_fact_v1(live_handle(), fuzz::bytes_of(fact).data(), fact.size(), out, cap);
  });
}

std::optional<std::string> run_batch(std::string_view request) {
  return fuzz::call_into(8 * request.size() + 4096, [&](char *out, size_t cap) {
    return bq_pipeline_batch_v1(fuzz::bytes_of(request).data(), request.size(),
                                reinterpret_cast<uint8_t *>(out), cap);
  });
}

std::string header(uint64_t handle, uint64_t ctx_id, uint32_t declared, std::string_view root) {
  std::string out;
  fuzz::put_u64(out, handle);
  fuzz::put_u64(out, ctx_id);
  fuzz::put_u32(out, declared);
  fuzz::put_bytes(out, root);
  return out;
}

struct Receiver {
  uint64_t ctx_id;
  std::string root;

  // Decompresses one packet of an item whose raw input (address, ';',
  // line) is raw. A FULL, and a line its template rebuilds exactly, must
  // give the line's fact; any other line must still decode when the
  // receiver holds its template in memory.
  void take(std::string_view packet, std::string_view raw, bool in_memory) const {
    const auto answer =
        std::optional(fuzz::decompress_once(fuzz::decompress_request(ctx_id, packet, root)));
    const auto d = nucore::decompose_line(raw);
    const auto p = fuzz::read_packet(packet);
    if (p->cmd == 63 || fuzz::rebuilds_exactly(*d)) {
      FUZZ_CHECK(*answer == fuzz::expected_fact(fuzz::without_prefix(raw), *p));
    } else if (in_memory) {
      FUZZ_CHECK(answer->starts_with("{\"__packet_meta__\":{"));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz::FreshContexts fresh;
  const std::string_view original = fuzz::text_of(data, size);
  const auto mine = read_request(original);
  std::string request(original);
  std::string tx_root, rx_root;
  uint64_t handle = 0;
  if (size >= 8) {
    handle = static_cast<uint8_t>(request[7]) % 4;  // the low byte of the handle field
    handle = handle == 0 ? 0 : handle == 1 ? dead_handle() : live_handle();
    std::string fixed;
    fuzz::put_u64(fixed, handle);
    request.replace(0, 8, fixed);
  }
  if (mine && !mine->root.empty() && fuzz::utf8_ok(mine->root)) {
    tx_root = fuzz::fresh_dir("tx");
    rx_root = fuzz::fresh_dir("rx");
    request = header(handle, mine->ctx_id, mine->declared, tx_root) +
              std::string(original.substr(mine->items_at));
  }
  const auto result = run_batch(request);
  if (!mine || handle != live_handle()) {
    FUZZ_CHECK(!result.has_value());
    return 0;
  }
  FUZZ_CHECK(result.has_value());

  const uint64_t rx_ctx = (mine->ctx_id == 0 ? 1 : mine->ctx_id) == 5 ? 6 : 5;
  const Receiver rx{rx_ctx, rx_root};
  fuzz::Cursor out{fuzz::bytes_of(*result)};
  uint32_t declared = 0;
  FUZZ_CHECK(out.u32(declared) && declared == mine->declared);
  std::map<uint32_t, std::pair<std::string, uint32_t>> last;  // aid: fact, tid
  std::map<uint32_t, bool> lost;  // a device whose packet could not be framed
  for (const Item &item : mine->items) {
    std::string_view packet;
    FUZZ_CHECK(out.len_bytes(packet));
    const auto line = compress(item.fact);
    if (!line) {
      FUZZ_CHECK(packet.empty());
      continue;
    }
    const std::string raw = std::to_string(item.aid) + ";" + *line;
    if (packet.empty()) {  // only a template id above 255 cannot be framed
      lost[item.aid] = true;
      continue;
    }
    const auto p = fuzz::read_packet(packet);
    FUZZ_CHECK(p && p->crc8_ok && p->crc16_ok && p->r == 1 && p->aid == item.aid);
    if (item.force) FUZZ_CHECK(p->cmd == 63);
    if (p->cmd == 63) FUZZ_CHECK(p->body == raw);
    FUZZ_CHECK(p->cmd == 63 || p->cmd == 127 || p->cmd == 170);
    if (!lost[item.aid]) rx.take(packet, raw, true);
    last[item.aid] = {std::string(item.fact), p->tid};
  }
  if (mine->truncated) {
    std::string_view packet;
    FUZZ_CHECK(out.len_bytes(packet) && packet.empty());
  }
  FUZZ_CHECK(out.left() == 0);

  if (tx_root.empty() || last.empty()) return 0;
  nucore::clear_contexts_for_testing();
  std::string again = header(handle, mine->ctx_id, static_cast<uint32_t>(last.size()), tx_root);
  for (const auto &[aid, entry] : last) {
    fuzz::put_u32(again, aid);
    again += '\0';
    fuzz::put_bytes(again, entry.first);
  }
  const auto second = run_batch(again);
  FUZZ_CHECK(second.has_value());
  fuzz::Cursor out2{fuzz::bytes_of(*second)};
  FUZZ_CHECK(out2.u32(declared));
  for (const auto &[aid, entry] : last) {
    std::string_view packet;
    FUZZ_CHECK(out2.len_bytes(packet));
    const auto p = fuzz::read_packet(packet);
    FUZZ_CHECK(p && p->cmd == 127 && p->tid == entry.second && p->aid == aid);
    if (!lost[aid]) rx.take(packet, std::to_string(aid) + ";" + *compress(entry.first), false);
  }
  return 0;
}
