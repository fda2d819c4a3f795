// Many threads at once on everything the library shares between calls:
//
// - sender threads own devices and send their facts in order, through fusion
//   runs, batches and fusion state applies, on contexts and state handles
//   that several threads share (and on some that one thread has alone);
//   each hands its packets in order to its own receiver thread;
// - receiver threads decode them (decompress requests, state receive-apply)
//   on shared receiving contexts and handles; every answer must equal the
//   fact the sender sent, and every packet's command and template id must be
//   what the device's history says (FULL, HEART or DIFF);
// - a churn thread creates and frees compressors and fusion states while
//   hammer threads use the very same handles: a call either works whole or
//   fails, and never works again once its handle has failed;
// - a clock thread moves the library's clock past the idle limit, so every
//   context expires under the requests in progress, and a context churn
//   thread fills the context table to its limit; senders and receivers keep
//   their history through the registry files.
//
// At the end every device is sent once more (a HEART) and decoded, first in
// the contexts of the run and then, after one more expiry, in fresh contexts
// that load the registry files. The checks do not depend on the interleaving.
//
// Usage: nucore_stress [--seconds N] [--seed N]. Exit status 0 when every
// check held.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "brenvolquist_nucore.h"
#include "codec/base64.hpp"
#include "common/byte_reader.hpp"
#include "compress_records.hpp"
#include "fact_object.hpp"
#include "frame/packet.hpp"
#include "fusion/context_table.hpp"
#include "line/decompose.hpp"
#include "line/fact_json.hpp"
#include "temp_dir.hpp"

namespace {

using namespace nucore;
using namespace nucore::test_records;
using nucore::testing_support::JsonObject;
using nucore::testing_support::line_to_fact_json;
using Clock = std::chrono::steady_clock;
using Rng = std::mt19937_64;

// ---- Reporting ----

std::atomic<int> g_failures{0};
std::mutex g_print_lock;

void fail(const std::string &what) {
  if (g_failures.fetch_add(1) >= 25) return;
  std::lock_guard lock(g_print_lock);
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
}

void check(bool ok, const std::string &what) {
  if (!ok) fail(what);
}

// ---- The library's clock, moved forward in jumps ----

std::atomic<uint64_t> g_clock_offset{0};

uint64_t shifted_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) + g_clock_offset.load();
}

// Every context is idle for longer than the limit at the next lookup.
void expire_all_contexts() {
  g_clock_offset.fetch_add(kContextIdleSeconds + 1);
}

// ---- Small helpers ----

bool chance(Rng &rng, int percent) {
  return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
}

size_t pick(Rng &rng, size_t n) {
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

std::string json_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string_view view(const std::vector<uint8_t> &buf, int32_t n) {
  return {reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(n)};
}

const char *cmd_name(uint8_t cmd) {
  return cmd == BQ_CMD_FULL    ? "FULL"
         : cmd == BQ_CMD_HEART ? "HEART"
         : cmd == BQ_CMD_DIFF  ? "DIFF"
                               : "?";
}

// ---- Facts and lines ----

const RegistryFields kRegistry{2, 0, {{"celsius", "C"}, {"percent", "P"}}, {{"ok", "1"}}};
const double kValues[] = {20.5, 21.0, 21.5, 22.25};
const char *const kSensorIds[] = {"t", "h", "p"};

// One device as its sender sees it.
struct Device {
  uint32_t aid = 0;
  FactFields fact;
  double ts = 1700000000000.0;
};

Device make_device(uint32_t aid) {
  Device d;
  d.aid = aid;
  d.fact.device_id = "d" + std::to_string(aid);
  d.fact.sensors = {{"t", "ok", 21.0, "celsius"}, {"h", "ok", 20.5, "percent"}};
  d.fact.geohash = "u4pruydqqvj";
  d.fact.timestamp = d.ts;
  return d;
}

// The device's next fact: mostly unchanged values (a HEART), often one new
// value (a DIFF), now and then a new shape (a new template).
void advance(Device &d, Rng &rng) {
  d.ts += 1000;
  d.fact.timestamp = d.ts;
  if (chance(rng, 5)) {
    const size_t n = 1 + pick(rng, 3);
    d.fact.sensors.resize(n);
    for (size_t i = 0; i < n; ++i) {
      d.fact.sensors[i].id = kSensorIds[i];
      d.fact.sensors[i].unit = i == 1 ? "percent" : "celsius";
      d.fact.sensors[i].state = chance(rng, 80) ? "ok" : "warn";
      d.fact.sensors[i].value = kValues[pick(rng, 4)];
    }
    d.fact.device_state = chance(rng, 80) ? "ON" : "OFF";
  } else if (chance(rng, 40)) {
    d.fact.sensors[pick(rng, d.fact.sensors.size())].value = kValues[pick(rng, 4)];
  }
}

uint64_t create_compressor_handle() {
  const std::string blob = registry_blob(kRegistry);
  return bq_compressor_create_v1(bytes_of(blob), blob.size());
}

// The fact's line by compressor `handle`; nothing when the call fails.
std::optional<std::string> compress_with(uint64_t handle, const std::string &record) {
  char buf[1024];
  const int32_t n = bq_compress_fact_v1(handle, bytes_of(record), record.size(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The line a decomposition came from: "{TS}" and the 0x01 placeholders
// filled in again.
std::string rebuild(const DecomposedLine &d) {
  std::string line;
  size_t slot = 0;
  for (size_t i = 0; i < d.sig.size(); ++i) {
    if (d.sig.compare(i, kTsPlaceholder.size(), kTsPlaceholder) == 0) {
      line += d.ts_text;
      i += kTsPlaceholder.size() - 1;
    } else if (d.sig[i] == kValuePlaceholder) {
      line += d.vals[slot++];
    } else {
      line += d.sig[i];
    }
  }
  return line;
}

// ---- What a sender expects of its device's history ----

struct SenderHistory {
  std::map<std::string, std::pair<uint32_t, std::vector<std::string>>> by_sig;  // tid, last values
  uint32_t next_tid = 24;
};

struct Expected {
  uint8_t cmd;
  uint32_t tid;
};

Expected expect_update(SenderHistory &h, const DecomposedLine &line, bool force_full) {
  const auto found = h.by_sig.find(line.sig);
  if (found == h.by_sig.end()) {
    h.by_sig.emplace(line.sig, std::make_pair(h.next_tid, line.vals));
    return {BQ_CMD_FULL, h.next_tid++};
  }
  auto &[tid, vals] = found->second;
  const bool same = vals == line.vals;
  vals = line.vals;
  if (force_full) return {BQ_CMD_FULL, tid};
  return {static_cast<uint8_t>(same ? BQ_CMD_HEART : BQ_CMD_DIFF), tid};
}

// ---- Sender to receiver ----

struct JsonPacket {
  uint32_t aid;
  std::string packet;
  std::string line;  // the sender's line, without an address prefix
};

struct StateUpdate {
  uint32_t aid;
  uint8_t cmd;
  uint32_t tid;
  std::string payload;
  std::string ts_text;
  std::string line;
};

using Message = std::variant<JsonPacket, StateUpdate>;

// A bounded queue that keeps the order of its messages.
class Channel {
 public:
  void push(Message m) {
    std::unique_lock lock(m_);
    room_.wait(lock, [&] { return items_.size() < 256; });
    items_.push_back(std::move(m));
    ready_.notify_one();
  }
  std::optional<Message> pop() {
    std::unique_lock lock(m_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    Message m = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return m;
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    ready_.notify_all();
  }
  void reopen() {
    std::lock_guard lock(m_);
    closed_ = false;
  }

 private:
  std::mutex m_;
  std::condition_variable ready_, room_;
  std::deque<Message> items_;
  bool closed_ = false;
};

// ---- Shared setting of one run ----

struct Setting {
  std::string send_root, recv_root;
  uint64_t stable_compressor = 0;
  std::atomic<bool> stop{false};
  // Handles that the churn thread creates and frees under the hammers.
  static constexpr size_t kSlots = 4;
  std::atomic<uint64_t> compressor_slots[kSlots] = {};
  std::atomic<uint64_t> state_slots[kSlots] = {};
  // Counters for the summary.
  std::atomic<uint64_t> sent[3] = {};  // FULL, HEART, DIFF
  std::atomic<uint64_t> batches{0}, batch_retries{0}, decoded{0}, churned{0}, hammer_calls{0},
      expiries{0}, churn_contexts{0}, table_full{0};
};

void count_sent(Setting &s, uint8_t cmd) {
  s.sent[cmd == BQ_CMD_FULL ? 0 : cmd == BQ_CMD_HEART ? 1 : 2].fetch_add(1);
}

// One sender with its devices, contexts and state handles; its receiver
// thread decodes on the matching receiving context and handle.
struct Pair {
  int index = 0;
  uint64_t send_ctx = 0;  // context 1 is also named 0
  uint64_t recv_ctx = 0;
  uint64_t send_state = 0, recv_state = 0;
  std::vector<Device> json_devices, state_devices;
  std::unordered_map<uint32_t, SenderHistory> history;
  Channel channel;
};

std::string meta_json(const PacketHeader &h) {
  return R"({"base_cmd":)" + std::to_string(h.base_cmd) + R"(,"cmd":)" + std::to_string(h.cmd) +
         R"(,"crc16_ok":true,"secure":false,"source_aid":)" + std::to_string(h.source_aid) +
         R"(,"tid":)" + std::to_string(h.tid) + R"(,"timestamp_raw":)" +
         std::to_string(h.timestamp_raw) + "}";
}

// The answer a receiver must give for a packet that carries `line`.
std::string expected_answer(std::string_view packet, std::string_view line) {
  const auto read = read_packet(as_bytes(packet));
  JsonObject fact = line_to_fact_json(line);
  fact.add_raw("__packet_meta__", meta_json((*read).header));
  return fact.write();
}

// Checks a framed packet against the device's history.
bool check_packet(Pair &p, uint32_t aid, std::string_view packet, const DecomposedLine &line,
                  bool force_full, Setting &s) {
  const auto read = read_packet(as_bytes(packet));
  const auto *pkt = read ? &*read : nullptr;
  if (pkt == nullptr || !pkt->header.crc16_ok || pkt->header.source_aid != aid) {
    fail("sender " + std::to_string(p.index) + ": unreadable packet for device " +
         std::to_string(aid));
    return false;
  }
  const Expected e = expect_update(p.history[aid], line, force_full);
  count_sent(s, pkt->header.cmd);
  if (pkt->header.cmd != e.cmd || pkt->header.tid != e.tid) {
    fail("device " + std::to_string(aid) + ": sent " + cmd_name(pkt->header.cmd) + " tid " +
         std::to_string(pkt->header.tid) + ", history says " + cmd_name(e.cmd) + " tid " +
         std::to_string(e.tid));
    return false;
  }
  return true;
}

// src_aid -1: none.
std::string run_request(uint64_t ctx_id, const std::string &raw, int64_t src_aid, bool force_full,
                        const std::string &root) {
  std::string req = "{\"ctx_id\":" + std::to_string(ctx_id) + ",\"raw_input\":" + json_quoted(raw);
  if (src_aid >= 0) req += ",\"src_aid\":" + std::to_string(src_aid);
  if (force_full) req += ",\"strategy\":\"Full\"";
  return req + ",\"registry_root\":" + json_quoted(root) + "}";
}

uint64_t send_ctx_name(const Pair &p, Rng &rng) {
  return p.send_ctx == 1 && chance(rng, 50) ? 0 : p.send_ctx;
}

// One fusion run for device d; the line is the one compressed from its fact.
void send_by_run(Pair &p, Device &d, const std::string &line, bool force_full, Rng &rng,
                 Setting &s) {
  const bool prefixed = chance(rng, 70);
  const std::string raw = prefixed ? std::to_string(d.aid) + ";" + line : line;
  const int64_t src_aid = prefixed && chance(rng, 50) ? -1 : int64_t{d.aid};
  const std::string req = run_request(send_ctx_name(p, rng), raw, src_aid, force_full, s.send_root);
  std::vector<uint8_t> out(4096);
  const int32_t n = bq_fusion_run_json_v1(req.data(), req.size(), out.data(), out.size());
  if (n <= 0) {
    fail("fusion run failed (" + std::to_string(n) + "): " + req);
    return;
  }
  const std::string packet(view(out, n));
  if (check_packet(p, d.aid, packet, *decompose_line(line), force_full, s))
    p.channel.push(JsonPacket{d.aid, packet, line});
}

// One batch of one to three items for the pair's devices, by a compressor
// that may be freed meanwhile (then the batch fails whole and is repeated with
// the stable one).
void send_by_batch(Pair &p, Rng &rng, Setting &s) {
  struct Item {
    Device *device;
    std::string record, line;
    bool force_full;
  };
  std::vector<Item> items;
  const size_t count = 1 + pick(rng, 3);
  for (size_t i = 0; i < count; ++i) {
    Device &d = p.json_devices[pick(rng, p.json_devices.size())];
    advance(d, rng);
    Item item{&d, fact_record(d.fact), "", chance(rng, 5)};
    const auto line = compress_with(s.stable_compressor, item.record);
    if (!line) {
      fail("stable compressor failed");
      return;
    }
    item.line = *line;
    items.push_back(std::move(item));
  }
  uint64_t handle = s.compressor_slots[pick(rng, Setting::kSlots)].load();
  if (handle == 0 || chance(rng, 50)) handle = s.stable_compressor;
  const uint64_t ctx_id = send_ctx_name(p, rng);

  std::string req;
  put_u32(req, static_cast<uint32_t>(handle >> 32));
  put_u32(req, static_cast<uint32_t>(handle));
  put_u32(req, static_cast<uint32_t>(ctx_id >> 32));
  put_u32(req, static_cast<uint32_t>(ctx_id));
  put_u32(req, static_cast<uint32_t>(items.size()));
  put_u32(req, static_cast<uint32_t>(s.send_root.size()));
  req += s.send_root;
  for (const Item &item : items) {
    put_u32(req, item.device->aid);
    req.push_back(item.force_full ? 1 : 0);
    put_u32(req, static_cast<uint32_t>(item.record.size()));
    req += item.record;
  }
  std::vector<uint8_t> out(1 << 16);
  int32_t n = bq_pipeline_batch_v1(bytes_of(req), req.size(), out.data(), out.size());
  if (n == 0 && handle != s.stable_compressor) {
    // Freed under us before the batch took it: nothing happened; again.
    s.batch_retries.fetch_add(1);
    const uint64_t stable = s.stable_compressor;
    for (int k = 0; k < 8; ++k) req[k] = static_cast<char>(stable >> (56 - 8 * k));
    n = bq_pipeline_batch_v1(bytes_of(req), req.size(), out.data(), out.size());
  }
  if (n <= 0) {
    fail("batch failed: " + std::to_string(n));
    return;
  }
  s.batches.fetch_add(1);
  ByteReader reader(as_bytes(view(out, n)));
  if (reader.u32() != items.size()) {
    fail("batch result count");
    return;
  }
  for (const Item &item : items) {
    const auto packet = reader.len_bytes();
    if (!packet || packet->empty()) {
      fail("batch entry missing for device " + std::to_string(item.device->aid));
      return;
    }
    if (!check_packet(p, item.device->aid, *packet, *decompose_line(item.line), item.force_full, s))
      return;
    p.channel.push(JsonPacket{item.device->aid, std::string(*packet), item.line});
  }
  check(reader.at_end(), "batch result has bytes after its entries");
}

std::string apply_input(uint32_t aid, bool force_full, const DecomposedLine &line) {
  std::string in;
  put_u32(in, aid);
  in.push_back(force_full ? 1 : 0);
  put_u32(in, static_cast<uint32_t>(line.sig.size()));
  in += line.sig;
  put_u32(in, static_cast<uint32_t>(line.vals.size()));
  for (const auto &v : line.vals) {
    put_u32(in, static_cast<uint32_t>(v.size()));
    in += v;
  }
  return in;
}

// One apply on the pair's sending state handle.
void send_by_state(Pair &p, Device &d, const std::string &line, bool force_full, Setting &s) {
  const DecomposedLine decomposed = *decompose_line(line);
  const std::string in = apply_input(d.aid, force_full, decomposed);
  std::vector<uint8_t> out(4096);
  const int32_t n =
      bq_fusion_state_apply_v1(p.send_state, bytes_of(in), in.size(), out.data(), out.size());
  if (n <= 0) {
    fail("state apply failed: " + std::to_string(n));
    return;
  }
  ByteReader reader(as_bytes(view(out, n)));
  const uint8_t cmd = *reader.u8();
  const uint32_t tid = *reader.u32();
  (void)reader.u8();  // flags
  const auto payload = reader.len_bytes();
  if (!payload || !reader.at_end()) {
    fail("malformed FusionUpdate record");
    return;
  }
  const Expected e = expect_update(p.history[d.aid], decomposed, force_full);
  count_sent(s, cmd);
  if (cmd != e.cmd || tid != e.tid) {
    fail("state device " + std::to_string(d.aid) + ": applied " + cmd_name(cmd) + " tid " +
         std::to_string(tid) + ", history says " + cmd_name(e.cmd) + " tid " +
         std::to_string(e.tid));
    return;
  }
  p.channel.push(StateUpdate{d.aid, cmd, tid, std::string(*payload), decomposed.ts_text, line});
}

// The device's next fact, compressed by a churned compressor when one is
// live (any failure there falls back to the stable one).
std::string next_line(Device &d, Rng &rng, Setting &s, bool advance_fact) {
  if (advance_fact) advance(d, rng);
  const std::string record = fact_record(d.fact);
  const uint64_t churned = s.compressor_slots[pick(rng, Setting::kSlots)].load();
  if (churned != 0) {
    if (auto line = compress_with(churned, record)) return *line;
  }
  auto line = compress_with(s.stable_compressor, record);
  check(line.has_value(), "stable compressor failed");
  return line.value_or("");
}

void sender(Pair &p, Setting &s, uint64_t seed) {
  Rng rng(seed);
  while (!s.stop.load()) {
    const int what = static_cast<int>(pick(rng, 10));
    if (what < 5) {
      Device &d = p.json_devices[pick(rng, p.json_devices.size())];
      const std::string line = next_line(d, rng, s, true);
      send_by_run(p, d, line, chance(rng, 5), rng, s);
    } else if (what < 7) {
      send_by_batch(p, rng, s);
    } else {
      Device &d = p.state_devices[pick(rng, p.state_devices.size())];
      const std::string line = next_line(d, rng, s, true);
      send_by_state(p, d, line, chance(rng, 5), s);
    }
  }
  // Every device once more with unchanged values: a HEART each.
  for (Device &d : p.json_devices) {
    d.ts += 1000;
    d.fact.timestamp = d.ts;
    send_by_run(p, d, next_line(d, rng, s, false), false, rng, s);
  }
  for (Device &d : p.state_devices) {
    d.ts += 1000;
    d.fact.timestamp = d.ts;
    send_by_state(p, d, next_line(d, rng, s, false), false, s);
  }
  p.channel.close();
}

// ---- Receiving ----

std::string decompress_request(uint64_t ctx_id, std::string_view packet, const std::string &root) {
  return "{\"ctx_id\":" + std::to_string(ctx_id) +
         ",\"packet_b64\":" + json_quoted(base64_std_encode(packet)) +
         ",\"registry_root\":" + json_quoted(root) + "}";
}

// Decodes one packet on context ctx_id; the answer must be the sender's fact.
void receive_packet(uint64_t ctx_id, const JsonPacket &m, const std::string &root, Setting &s) {
  const std::string req = decompress_request(ctx_id, m.packet, root);
  std::vector<uint8_t> out(4096);
  const int32_t n = bq_fusion_decompress_json_v1(req.data(), req.size(),
                                                 reinterpret_cast<char *>(out.data()), out.size());
  const std::string expected = expected_answer(m.packet, m.line);
  if (n <= 0 || view(out, n) != expected) {
    fail("device " + std::to_string(m.aid) + " decoded\n  " +
         (n > 0 ? std::string(view(out, n)) : "count " + std::to_string(n)) + "\nexpected\n  " +
         expected);
    return;
  }
  s.decoded.fetch_add(1);
}

// What a receiving state handle holds for one device, to seed it again whole.
using StateTemplates = std::map<uint32_t, std::pair<std::string, std::vector<std::string>>>;

std::string seed_input(uint32_t aid, const StateTemplates &templates) {
  std::string in;
  put_u32(in, aid);
  put_u32(in, static_cast<uint32_t>(templates.size()));
  for (const auto &[tid, t] : templates) {
    put_u32(in, tid);
    put_u32(in, static_cast<uint32_t>(t.first.size()));
    in += t.first;
    put_u32(in, static_cast<uint32_t>(t.second.size()));
    for (const auto &v : t.second) {
      put_u32(in, static_cast<uint32_t>(v.size()));
      in += v;
    }
  }
  return in;
}

void receive_state(uint64_t handle, const StateUpdate &m,
                   std::unordered_map<uint32_t, StateTemplates> &known, Setting &s) {
  const DecomposedLine line = *decompose_line(m.line);
  if (m.cmd == BQ_CMD_FULL) {
    // A state learns templates only by seed: the whole device again.
    known[m.aid][m.tid] = {line.sig, line.vals};
    const std::string in = seed_input(m.aid, known[m.aid]);
    check(bq_fusion_state_seed_v1(handle, bytes_of(in), in.size()) == 1, "seed failed");
    s.decoded.fetch_add(1);
    return;
  }
  std::string in;
  put_u32(in, m.aid);
  in.push_back(static_cast<char>(m.cmd));
  put_u32(in, m.tid);
  put_u32(in, static_cast<uint32_t>(m.ts_text.size()));
  in += m.ts_text;
  put_u32(in, static_cast<uint32_t>(m.payload.size()));
  in += m.payload;
  std::vector<uint8_t> out(4096);
  const int32_t n =
      bq_fusion_state_receive_apply_v1(handle, bytes_of(in), in.size(), out.data(), out.size());
  if (n <= 0 || view(out, n) != m.line) {
    fail("state device " + std::to_string(m.aid) + " rebuilt " +
         (n > 0 ? std::string(view(out, n)) : "count " + std::to_string(n)) + ", sent " + m.line);
    return;
  }
  if (m.cmd == BQ_CMD_DIFF) known[m.aid][m.tid].second = line.vals;
  s.decoded.fetch_add(1);
}

void receiver(Pair &p, Setting &s) {
  std::unordered_map<uint32_t, StateTemplates> known;
  while (auto m = p.channel.pop()) {
    if (const auto *packet = std::get_if<JsonPacket>(&*m)) {
      receive_packet(p.recv_ctx, *packet, s.recv_root, s);
    } else {
      receive_state(p.recv_state, std::get<StateUpdate>(*m), known, s);
    }
  }
}

// ---- Handles created and freed under the calls that use them ----

void churn(Setting &s, uint64_t seed) {
  Rng rng(seed);
  const std::string record = fact_record(make_device(1).fact);
  const std::string in = apply_input(1, false, *decompose_line("x.ON.AAAAAAAA|a>1.C:1|"));
  for (uint64_t i = 0; !s.stop.load(); ++i) {
    const size_t slot = i % Setting::kSlots;
    const uint64_t compressor = create_compressor_handle();
    const uint64_t state = bq_fusion_state_create_v1();
    check(compressor != 0 && state != 0, "create failed");
    const uint64_t old_compressor = s.compressor_slots[slot].exchange(compressor);
    const uint64_t old_state = s.state_slots[slot].exchange(state);
    std::this_thread::sleep_for(std::chrono::microseconds(100 + pick(rng, 400)));
    if (old_compressor != 0) {
      check(bq_compressor_free_v1(old_compressor) == 1, "compressor free");
      check(bq_compressor_free_v1(old_compressor) == 0, "second compressor free");
      check(!compress_with(old_compressor, record), "freed compressor still compresses");
    }
    if (old_state != 0) {
      check(bq_fusion_state_free_v1(old_state) == 1, "state free");
      check(bq_fusion_state_free_v1(old_state) == 0, "second state free");
      uint8_t out[64];
      check(bq_fusion_state_apply_v1(old_state, bytes_of(in), in.size(), out, sizeof out) == 0,
            "freed state still applies");
    }
    s.churned.fetch_add(1);
  }
  for (auto &slot : s.compressor_slots) check(bq_compressor_free_v1(slot.exchange(0)) == 1, "free");
  for (auto &slot : s.state_slots) check(bq_fusion_state_free_v1(slot.exchange(0)) == 1, "free");
}

// Calls on a handle succeed whole until the first failure, and never after it.
class HandleLife {
 public:
  void record(uint64_t handle, bool ok, const char *what) {
    auto [it, fresh] = failed_.try_emplace(handle, false);
    (void)fresh;
    if (ok && it->second) fail(std::string(what) + " worked again after its handle had failed");
    if (!ok) it->second = true;
    if (failed_.size() > 64) failed_.erase(failed_.begin());  // handles are never reused
  }

 private:
  std::map<uint64_t, bool> failed_;
};

void hammer(Setting &s, uint32_t aid, uint64_t seed) {
  Rng rng(seed);
  const Device device = make_device(aid);
  const std::string record = fact_record(device.fact);
  const std::string line = *compress_with(s.stable_compressor, record);
  const DecomposedLine decomposed = *decompose_line(line);
  DecomposedLine changed = decomposed;
  changed.vals.back() = "zz";
  const std::string changed_line = rebuild(changed);
  const std::string seed_in = seed_input(aid, {{5, {decomposed.sig, decomposed.vals}}});
  const std::string apply_in = apply_input(aid, false, changed);
  const uint64_t batch_ctx = 7000000 + aid;
  HandleLife compressors, states;

  while (!s.stop.load()) {
    const uint64_t c = s.compressor_slots[pick(rng, Setting::kSlots)].load();
    if (c != 0) {
      const auto got = compress_with(c, record);
      check(!got || *got == line, "compression by a shared handle gave another line");
      compressors.record(c, got.has_value(), "compression");

      std::string req;
      put_u32(req, static_cast<uint32_t>(c >> 32));
      put_u32(req, static_cast<uint32_t>(c));
      put_u32(req, 0);
      put_u32(req, static_cast<uint32_t>(batch_ctx));
      put_u32(req, 2);
      put_u32(req, 0);
      for (int k = 0; k < 2; ++k) {
        put_u32(req, aid);
        req.push_back(0);
        put_u32(req, static_cast<uint32_t>(record.size()));
        req += record;
      }
      std::vector<uint8_t> out(4096);
      const int32_t n = bq_pipeline_batch_v1(bytes_of(req), req.size(), out.data(), out.size());
      if (n > 0) {
        ByteReader reader(as_bytes(view(out, n)));
        check(reader.u32() == 2u, "hammer batch count");
        for (int k = 0; k < 2; ++k) {
          const auto packet = reader.len_bytes();
          const auto read = read_packet(as_bytes(packet.value_or("")));
          const auto *pkt = read ? &*read : nullptr;
          check(pkt != nullptr && pkt->header.crc16_ok && pkt->header.source_aid == aid,
                "hammer batch packet");
        }
      }
      compressors.record(c, n > 0, "batch");
    }

    const uint64_t st = s.state_slots[pick(rng, Setting::kSlots)].load();
    if (st != 0) {
      // Only this thread touches device aid in any state, so every call
      // that works must give exactly this device's answer.
      const bool seeded = bq_fusion_state_seed_v1(st, bytes_of(seed_in), seed_in.size()) == 1;
      states.record(st, seeded, "seed");
      std::string in;
      put_u32(in, aid);
      in.push_back(static_cast<char>(BQ_CMD_HEART));
      put_u32(in, 5);
      put_u32(in, static_cast<uint32_t>(decomposed.ts_text.size()));
      in += decomposed.ts_text;
      put_u32(in, 0);
      std::vector<uint8_t> out(4096);
      int32_t n =
          bq_fusion_state_receive_apply_v1(st, bytes_of(in), in.size(), out.data(), out.size());
      check(n <= 0 || view(out, n) == line, "HEART on a shared state handle");
      check(n >= 0, "HEART size");
      states.record(st, n > 0, "receive apply");
      n = bq_fusion_state_apply_v1(st, bytes_of(apply_in), apply_in.size(), out.data(), out.size());
      check(n <= 0 || (out[0] == BQ_CMD_DIFF && out[4] == 5), "DIFF on a shared state handle");
      states.record(st, n > 0, "apply");
      if (n > 0) {
        // The DIFF body against the stored (already updated) values.
        std::string diff;
        put_u32(diff, aid);
        diff.push_back(static_cast<char>(BQ_CMD_DIFF));
        put_u32(diff, 5);
        put_u32(diff, static_cast<uint32_t>(decomposed.ts_text.size()));
        diff += decomposed.ts_text;
        const std::string payload(view(out, n).substr(10));
        put_u32(diff, static_cast<uint32_t>(payload.size()));
        diff += payload;
        n = bq_fusion_state_receive_apply_v1(st, bytes_of(diff), diff.size(), out.data(),
                                             out.size());
        check(n <= 0 || view(out, n) == changed_line, "DIFF rebuilt on a shared state handle");
        states.record(st, n > 0, "receive apply");
      }
    }
    s.hammer_calls.fetch_add(1);
  }
}

// ---- Context expiry and the table limit ----

// Expires every context now and then: once the context churn has had the
// time to fill the table up to its limit (so eviction happens too), and at
// least every 1.5 s.
void clock_jumper(Setting &s) {
  uint64_t churn_at_jump = 0;
  auto last_jump = Clock::now();
  while (!s.stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const uint64_t churn_now = s.churn_contexts.load();
    if (churn_now - churn_at_jump < 2 * kContextTableLimit &&
        Clock::now() - last_jump < std::chrono::milliseconds(1500))
      continue;
    expire_all_contexts();
    s.expiries.fetch_add(1);
    churn_at_jump = churn_now;
    last_jump = Clock::now();
  }
}

void context_churn(Setting &s) {
  const std::string line = "c.ON.AAAAAAAA|a>1.C:1|";
  std::vector<uint8_t> out(256);
  for (uint64_t i = 0; !s.stop.load(); ++i) {
    const std::string req = run_request(5000000 + i % 100000, line, 9, false, "");
    const int32_t n = bq_fusion_run_json_v1(req.data(), req.size(), out.data(), out.size());
    check(n > 0, "context churn run");
    s.churn_contexts.fetch_add(1);
    if (i % 64 == 0) {
      const size_t count = context_count_for_testing();
      check(count <= kContextTableLimit, "context table above its limit");
      if (count == kContextTableLimit) s.table_full.fetch_add(1);
    }
  }
}

// ---- The run ----

struct Options {
  double seconds = 10;
  uint64_t seed = 1;
};

std::optional<Options> parse_options(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (arg == "--seconds") {
      o.seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--seed") {
      o.seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// After one more expiry, fresh contexts load the registry files: each JSON
// device's last fact again is a HEART under the same template, and it
// decodes on a fresh receiving context.
void check_registry_files(std::vector<std::unique_ptr<Pair>> &pairs, Setting &s) {
  expire_all_contexts();
  Rng rng(0);
  for (auto &p : pairs) {
    for (Device &d : p->json_devices) {
      d.ts += 1000;
      d.fact.timestamp = d.ts;
      const std::string line = *compress_with(s.stable_compressor, fact_record(d.fact));
      send_by_run(*p, d, line, false, rng, s);
    }
    p->channel.close();
    receiver(*p, s);
  }
  std::error_code ec;
  for (const std::string &root : {s.send_root, s.recv_root}) {
    size_t files = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root, ec)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      check(entry.path().extension() == ".json", "file left behind: " + entry.path().string());
    }
    check(files > 0, "no registry files under " + root);
  }
}

int run(const Options &o) {
  set_clock_for_testing(&shifted_clock);
  const std::string made = testing_support::make_temp_dir("nucore_stress_");
  const char *dir = made.c_str();
  if (made.empty()) {
    std::perror("mkdtemp");
    return 2;
  }
  Setting s;
  s.send_root = std::string(dir) + "/send";
  s.recv_root = std::string(dir) + "/recv";
  s.stable_compressor = create_compressor_handle();
  const uint64_t shared_send = bq_fusion_state_create_v1();
  const uint64_t shared_recv = bq_fusion_state_create_v1();

  // Senders 0..2 share the sending context 1 (named 0 or 1), the receiving
  // context 21 and one pair of state handles; sender 3 has its own.
  constexpr int kPairs = 4;
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int t = 0; t < kPairs; ++t) {
    auto p = std::make_unique<Pair>();
    p->index = t;
    const bool shared = t < 3;
    p->send_ctx = shared ? 1 : 12;
    p->recv_ctx = shared ? 21 : 22;
    p->send_state = shared ? shared_send : bq_fusion_state_create_v1();
    p->recv_state = shared ? shared_recv : bq_fusion_state_create_v1();
    const uint32_t base = 100 * static_cast<uint32_t>(t + 1);
    for (uint32_t k = 1; k <= 3; ++k) p->json_devices.push_back(make_device(base + k));
    for (uint32_t k = 51; k <= 52; ++k) p->state_devices.push_back(make_device(base + k));
    pairs.push_back(std::move(p));
  }

  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto &p : pairs) {
    threads.emplace_back(sender, std::ref(*p), std::ref(s), o.seed * 1000 + p->index);
    threads.emplace_back(receiver, std::ref(*p), std::ref(s));
  }
  threads.emplace_back(churn, std::ref(s), o.seed * 1000 + 100);
  threads.emplace_back(hammer, std::ref(s), 9001u, o.seed * 1000 + 101);
  threads.emplace_back(hammer, std::ref(s), 9002u, o.seed * 1000 + 102);
  threads.emplace_back(clock_jumper, std::ref(s));
  threads.emplace_back(context_churn, std::ref(s));

  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  s.stop.store(true);
  for (auto &t : threads) t.join();

  for (auto &p : pairs) p->channel.reopen();
  check_registry_files(pairs, s);

  for (auto &p : pairs) {
    if (p->index == 3) {
      check(bq_fusion_state_free_v1(p->send_state) == 1, "free");
      check(bq_fusion_state_free_v1(p->recv_state) == 1, "free");
    }
  }
  check(bq_fusion_state_free_v1(shared_send) == 1 && bq_fusion_state_free_v1(shared_recv) == 1,
        "free shared states");
  check(bq_compressor_free_v1(s.stable_compressor) == 1, "free stable compressor");
  set_clock_for_testing(nullptr);
  std::filesystem::remove_all(dir);

  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "%.1f s: sent %llu FULL, %llu HEART, %llu DIFF (%llu batches, %llu repeated after a "
      "free); decoded %llu; %llu handle pairs churned; %llu hammer rounds; %llu expiries; %llu "
      "churn contexts (table seen full %llu times)\n",
      secs, static_cast<unsigned long long>(s.sent[0].load()),
      static_cast<unsigned long long>(s.sent[1].load()),
      static_cast<unsigned long long>(s.sent[2].load()),
      static_cast<unsigned long long>(s.batches.load()),
      static_cast<unsigned long long>(s.batch_retries.load()),
      static_cast<unsigned long long>(s.decoded.load()),
      static_cast<unsigned long long>(s.churned.load()),
      static_cast<unsigned long long>(s.hammer_calls.load()),
      static_cast<unsigned long long>(s.expiries.load()),
      static_cast<unsigned long long>(s.churn_contexts.load()),
      static_cast<unsigned long long>(s.table_full.load()));
  const int failures = g_failures.load();
  if (failures != 0) std::fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s [--seconds N] [--seed N]\n", argv[0]);
    return 2;
  }
  return run(*options);
}
