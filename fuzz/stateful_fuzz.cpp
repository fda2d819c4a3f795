// The input is a program of calls on two fusion contexts (a sender and a
// receiver), a third context for stray packets, and three fusion state
// handles (a sender, a receiver and a spare), over a few devices:
//   run        a line (generated or raw) through bq_fusion_run_json_v1 on the sender
//   batch      facts through bq_pipeline_batch_v1 on the sender
//   stray      a packet (raw, or a mutated earlier one) decompressed into any context
//   expire     the clock moves on by more than an hour: every context is dropped
//   apply      a line through bq_fusion_state_apply_v1 on the sending state
//   state-raw  a raw seed, apply or receive-apply record on the receiving or spare state
//   free       one state handle freed and created again
// Every packet the sender emits is decompressed by the receiver in order;
// while the receiver has missed nothing for a device, the fact it answers
// must equal the fact of the line that was sent. Every FusionUpdate of the
// sending state must equal a model of the encoder's, and its HEART and DIFF
// must be rebuilt by the receiving state (seeded with the sender's
// templates after each FULL) into the line that was applied.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "abi/deliver.hpp"
#include "brenvolquist_nucore.h"
#include "fusion/context_table.hpp"
#include "fuzz_support.hpp"
#include "json/json_reader.hpp"
#include "line/address_prefix.hpp"
#include "request/request_error.hpp"
#include "request/run_request.hpp"

namespace {

constexpr uint64_t kSenderCtx = 2;
constexpr uint64_t kReceiverCtx = 3;
constexpr uint64_t kStrayCtx = 4;
constexpr std::array<uint32_t, 4> kAids = {0, 7, 1234, 4294967295u};

uint64_t g_now = 0;
uint64_t fake_clock() {
  return g_now;
}

uint64_t make_compressor() {
  std::string blob;
  fuzz::put_u32(blob, 4);
  blob += '\x01';
  fuzz::put_u32(blob, 1);
  for (const char *s : {"km", "K"}) fuzz::put_bytes(blob, s);
  fuzz::put_u32(blob, 1);
  for (const char *s : {"on", "1"}) fuzz::put_bytes(blob, s);
  const uint64_t h = bq_compressor_create_v1(fuzz::bytes_of(blob).data(), blob.size());
  FUZZ_CHECK(h != 0);
  return h;
}

uint64_t compressor() {
  static const uint64_t h = make_compressor();
  return h;
}

template <typename T, size_t N>
const T &pick(FuzzedDataProvider &in, const std::array<T, N> &from) {
  return from[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

std::string ts_text(FuzzedDataProvider &in) {
  const uint64_t t = 1700000000000u + in.ConsumeIntegralInRange<uint64_t>(0, 3);
  std::string six;
  for (int i = 5; i >= 0; --i) six += static_cast<char>(t >> (8 * i));
  return nucore::base64_url_encode(six);
}

// A line as a compressor writes it, from small vocabularies so that
// signatures repeat and values change; now and then a raw text instead.
std::string make_line(FuzzedDataProvider &in) {
  static constexpr std::array<std::string_view, 4> kDevices = {"node7", "d", "x.y", ""};
  static constexpr std::array<std::string_view, 3> kStates = {"ON", "OFF", ""};
  static constexpr std::array<std::string_view, 4> kSensorStates = {"OK.C", "OK.%", "ERR.Z", "OK"};
  static constexpr std::array<std::string_view, 5> kValues = {"0", "1", "TVK", "-8sc", "zz"};
  if (in.ConsumeIntegralInRange(0, 15) == 0) return in.ConsumeRandomLengthString(96);
  std::string line;
  line += pick(in, kDevices);
  line += '.';
  line += pick(in, kStates);
  line += '.';
  line += ts_text(in);
  line += '|';
  const int mode = in.ConsumeIntegralInRange(0, 63);
  const int sensors = mode == 0 ? 64 : mode == 1 ? 65 : in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < sensors; ++i) {
    line += "s" + std::to_string(i) + ">";
    line += pick(in, kSensorStates);
    line += ':';
    const int v = in.ConsumeIntegralInRange(0, 20);
    line += v < 15   ? std::string(kValues[static_cast<size_t>(v % 5)])
            : v < 19 ? std::string(static_cast<size_t>(v - 15), 'a')
                     : std::string(static_cast<size_t>(v == 19 ? 255 : 256), 'b');
    line += '|';
  }
  if (in.ConsumeBool()) line += "&u4pruydqqvj|";
  if (in.ConsumeBool()) line += "@aGVsbG8";
  return line;
}

// A FactRecord in the same spirit, or raw bytes now and then.
std::string make_fact(FuzzedDataProvider &in) {
  if (in.ConsumeIntegralInRange(0, 15) == 0) return in.ConsumeRandomLengthString(64);
  static constexpr std::array<double, 5> kValues = {0, 21.5, -3.25, 1e300, 0.0001};
  std::string f;
  fuzz::put_bytes(f, in.ConsumeBool() ? "node7" : "d");
  fuzz::put_bytes(f, in.ConsumeBool() ? "on" : "OFF");
  fuzz::put_u64(f, std::bit_cast<uint64_t>(1.7e9 + in.ConsumeIntegralInRange(0, 3)));
  const uint32_t sensors = in.ConsumeIntegralInRange<uint32_t>(0, 3);
  fuzz::put_u32(f, sensors);
  for (uint32_t i = 0; i < sensors; ++i) {
    fuzz::put_bytes(f, "t" + std::to_string(i));
    fuzz::put_bytes(f, "OK");
    fuzz::put_u64(f, std::bit_cast<uint64_t>(pick(in, kValues)));
    fuzz::put_bytes(f, in.ConsumeBool() ? "km" : "1000W");
  }
  fuzz::put_u32(f, 0xFFFFFFFFu);
  if (in.ConsumeBool()) {
    fuzz::put_bytes(f, "https://example.org");
  } else {
    fuzz::put_u32(f, 0xFFFFFFFFu);
  }
  fuzz::put_u32(f, 0xFFFFFFFFu);
  return f;
}

struct World {
  explicit World(FuzzedDataProvider &input) : in(input) {}
  FuzzedDataProvider &in;
  bool files = false;
  std::string tx_root, rx_root, stray_root;
  std::map<uint32_t, bool> missed;  // the receiver context missed a packet of the device
  std::string last_packet;
  std::map<uint32_t, std::string> last_line;        // the line each device sent last
  std::map<uint32_t, std::string> last_state_line;  // and applied to the sending state
  bool expired_with_files = false;

  uint64_t sender = 0, receiver = 0, spare = 0;  // state handles
  fuzz::SenderModel model;                       // what the sending state holds
  bool receiver_stale = true;                    // seed the receiving state before use

  // ---- Contexts ----

  std::string decompress(uint64_t ctx_id, std::string_view packet, std::string_view root) {
    return fuzz::decompress_once(fuzz::decompress_request(ctx_id, packet, root));
  }

  // The receiver takes a packet the sender emitted for raw (address prefix
  // included); while it has missed nothing of the device, it gives the fact
  // of the line (a HEART or DIFF: when the template rebuilds lines exactly).
  void deliver(std::string_view packet, std::string_view raw, uint32_t aid) {
    last_packet = packet;
    const auto p = fuzz::read_packet(packet);
    FUZZ_CHECK(p && p->crc8_ok && p->crc16_ok && p->r == 1 && p->aid == aid);
    FUZZ_CHECK(p->cmd == 63 || p->cmd == 127 || p->cmd == 170);
    if (p->cmd == 63) FUZZ_CHECK(p->body == raw);
    const std::string answer = decompress(kReceiverCtx, packet, rx_root);
    fuzz::count(p->cmd == 63 ? "deliver FULL" : p->cmd == 127 ? "deliver HEART" : "deliver DIFF");
    if (missed[aid]) return;
    const auto d = nucore::decompose_line(raw);
    if (p->cmd == 63 || fuzz::rebuilds_exactly(*d)) {
      fuzz::count(p->cmd == 63    ? "fact equal FULL"
                  : p->cmd == 127 ? "fact equal HEART"
                                  : "fact equal DIFF");
      if (expired_with_files) fuzz::count("fact equal after reload");
      if (answer != fuzz::expected_fact(fuzz::without_prefix(raw), *p)) {
        std::fprintf(stderr, "line:     %s\nanswer:   %s\n", std::string(raw).c_str(),
                     answer.c_str());
        FUZZ_CHECK(answer == fuzz::expected_fact(fuzz::without_prefix(raw), *p));
      }
    }
  }

  // Half of the time the device's previous line again, with one value or the
  // timestamp changed (or nothing), so that HEART and DIFF come often.
  std::string next_line(std::map<uint32_t, std::string> &lines, uint32_t device) {
    static constexpr std::array<std::string_view, 5> kValues = {"0", "1", "TVK", "", "ZZZ"};
    std::string &last = lines[device];
    const auto d = nucore::decompose_line(last);
    if (last.empty() || !d || in.ConsumeBool()) return last = make_line(in);
    std::vector<std::string> vals = d->vals;
    const int change = in.ConsumeIntegralInRange(0, 3);
    if (change < 2 && !vals.empty())
      vals[in.ConsumeIntegralInRange<size_t>(0, vals.size() - 1)] = pick(in, kValues);
    const std::string ts = change == 2 ? ts_text(in) : d->ts_text;
    const auto text = fuzz::fill(d->sig, ts, vals);
    return last = text ? *text : make_line(in);
  }

  void run() {
    static constexpr std::array<std::string_view, 4> kStrategies = {"", "full", "Full_Packet", "x"};
    const uint32_t device = pick(in, kAids);
    const std::string line = next_line(last_line, device);
    const bool prefixed = in.ConsumeBool();
    const std::string raw = prefixed ? std::to_string(device) + ";" + line : line;
    const std::optional<uint32_t> src_aid =
        prefixed && in.ConsumeBool() ? std::nullopt : std::optional<uint32_t>(device);
    const std::string_view strategy = pick(in, kStrategies);
    const std::string request = fuzz::run_request(kSenderCtx, raw, strategy, src_aid, tx_root);
    const auto answer = fuzz::call_into(request.size() + 64, [&](char *out, size_t cap) {
      return bq_fusion_run_json_v1(request.data(), request.size(), reinterpret_cast<uint8_t *>(out),
                                   cap);
    });
    if (!fuzz::utf8_ok(raw)) {  // no JSON string can carry it
      FUZZ_CHECK(answer == nucore::error_text(nucore::RequestError::kInvalidJson));
      return;
    }
    const uint32_t aid = src_aid ? *src_aid : nucore::line_prefix_address(raw);
    const auto d = nucore::decompose_line(raw);
    if (!d) {
      FUZZ_CHECK(answer == nucore::error_text(nucore::RequestError::kAutoDecomposeFailed));
      return;
    }
    const auto ts = nucore::base64_url_decode(d->ts_text);
    if (!ts || ts->size() < 6) {
      FUZZ_CHECK(!answer.has_value());
      return;
    }
    if (!answer) {  // a template id above 255: the sender moved on, nothing was sent
      missed[aid] = true;
      return;
    }
    const auto p = fuzz::read_packet(*answer);
    FUZZ_CHECK(p && p->ts == fuzz::be48(*ts));
    if (nucore::strategy_forces_full(strategy)) FUZZ_CHECK(p->cmd == 63);
    deliver(*answer, raw, aid);
  }

  void batch() {
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(1, 4);
    const bool live = in.ConsumeIntegralInRange(0, 7) != 0;
    uint64_t handle = compressor();
    if (!live) {
      handle = make_compressor();
      FUZZ_CHECK(bq_compressor_free_v1(handle) == 1);
    }
    std::string request;
    fuzz::put_u64(request, handle);
    fuzz::put_u64(request, kSenderCtx);
    fuzz::put_u32(request, count);
    fuzz::put_bytes(request, tx_root);
    struct Item {
      uint32_t aid;
      bool force;
      std::string fact;
    };
    std::vector<Item> items;
    for (uint32_t i = 0; i < count; ++i) {
      Item item{pick(in, kAids), in.ConsumeIntegralInRange(0, 3) == 0, make_fact(in)};
      fuzz::put_u32(request, item.aid);
      request += static_cast<char>(item.force ? 1 : 0);
      fuzz::put_bytes(request, item.fact);
      items.push_back(std::move(item));
    }
    const auto result = fuzz::call_into(8 * request.size() + 4096, [&](char *out, size_t cap) {
      return bq_pipeline_batch_v1(fuzz::bytes_of(request).data(), request.size(),
                                  reinterpret_cast<uint8_t *>(out), cap);
    });
    if (!live) {
      FUZZ_CHECK(!result.has_value());
      return;
    }
    FUZZ_CHECK(result.has_value());
    fuzz::Cursor out{fuzz::bytes_of(*result)};
    uint32_t declared = 0;
    FUZZ_CHECK(out.u32(declared) && declared == count);
    for (const Item &item : items) {
      std::string_view packet;
      FUZZ_CHECK(out.len_bytes(packet));
      const auto line = fuzz::call_into(4 * item.fact.size() + 1024, [&](char *o, size_t cap) {
        return bq_compress_fact_v1(compressor(), fuzz::bytes_of(item.fact).data(), item.fact.size(),
                                   o, cap);
      });
      if (!line) {
        FUZZ_CHECK(packet.empty());
      } else if (packet.empty()) {
        missed[item.aid] = true;  // a template id above 255
      } else {
        const auto p = fuzz::read_packet(packet);
        FUZZ_CHECK(p && (!item.force || p->cmd == 63));
        deliver(packet, std::to_string(item.aid) + ";" + *line, item.aid);
      }
    }
    FUZZ_CHECK(out.left() == 0);
  }

  void stray() {
    static constexpr std::array<uint64_t, 3> kTargets = {kSenderCtx, kReceiverCtx, kStrayCtx};
    std::string packet;
    if (!last_packet.empty() && in.ConsumeBool()) {
      packet = last_packet;
      const size_t at = in.ConsumeIntegralInRange<size_t>(0, packet.size() - 1);
      packet[at] = static_cast<char>(packet[at] ^ in.ConsumeIntegralInRange<uint8_t>(1, 255));
    } else {
      packet = in.ConsumeRandomLengthString(64);
    }
    if (in.ConsumeIntegralInRange(0, 7) != 0) fuzz::fix_checksums(packet);
    const uint64_t target = pick(in, kTargets);
    const std::string answer = decompress(target, packet, stray_root);
    FUZZ_CHECK(nucore::json_is_valid(answer));
    const auto p = fuzz::read_packet(packet);
    if (target != kStrayCtx && p && p->crc16_ok) missed[p->aid] = true;
  }

  void expire() {
    g_now += nucore::kContextIdleSeconds + 1 + in.ConsumeIntegralInRange<uint64_t>(0, 5);
    // Without files both sides start over together; with files each comes
    // back as its files hold it.
    if (!files) missed.clear();
    expired_with_files = files;
  }

  // ---- State handles ----

  // The answer of apply or receive-apply, given room for `room` bytes more
  // than the record (a rebuilt line can be far longer than its record).
  std::optional<std::string> state_call(decltype(&bq_fusion_state_apply_v1) call, uint64_t handle,
                                        std::string_view record, bool size_first,
                                        size_t room = 4096) {
    const auto *bytes = fuzz::bytes_of(record).data();
    if (size_first) {
      const int32_t need = call(handle, bytes, record.size(), nullptr, 0);
      FUZZ_CHECK(need <= 0);
      if (need == 0) return std::nullopt;
      std::string out(static_cast<size_t>(-need), '\0');
      // The state moved on with the size query; the record is applied once.
      return out;
    }
    return fuzz::call_into(record.size() + room, [&](char *out, size_t cap) {
      return call(handle, bytes, record.size(), reinterpret_cast<uint8_t *>(out), cap);
    });
  }

  void seed_receiver() {
    for (const auto &[aid, dev] : model.devices) {
      const std::string record = fuzz::seed_record(aid, dev.templates);
      FUZZ_CHECK(bq_fusion_state_seed_v1(receiver, fuzz::bytes_of(record).data(), record.size()) ==
                 1);
    }
    receiver_stale = false;
  }

  void apply() {
    const uint32_t aid = pick(in, kAids);
    const bool force = in.ConsumeIntegralInRange(0, 5) == 0;
    std::string sig;
    std::vector<std::string> vals;
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
      sig = in.ConsumeRandomLengthString(32);
      const int n = in.ConsumeIntegralInRange(0, 4);
      for (int i = 0; i < n; ++i) vals.push_back(in.ConsumeRandomLengthString(8));
    } else {
      const auto d = nucore::decompose_line(next_line(last_state_line, aid));
      if (!d) return;
      sig = d->sig;
      vals = d->vals;
    }
    const bool size_first = in.ConsumeBool();
    const auto want = model.encode(aid, force, sig, vals);
    const auto got = state_call(bq_fusion_state_apply_v1, sender,
                                fuzz::apply_record(aid, force, sig, vals), size_first);
    FUZZ_CHECK(got.has_value());
    if (size_first) {
      FUZZ_CHECK(got->size() == want.bytes().size());
    } else {
      FUZZ_CHECK(*got == want.bytes());
    }
    if (want.cmd == 63) {
      const std::string record = fuzz::seed_record(aid, model.devices[aid].templates);
      FUZZ_CHECK(bq_fusion_state_seed_v1(receiver, fuzz::bytes_of(record).data(), record.size()) ==
                 1);
      return;
    }
    if (receiver_stale) seed_receiver();
    const std::string ts = in.ConsumeBool() ? ts_text(in) : in.ConsumeRandomLengthString(10);
    const auto expected = fuzz::fill(sig, ts, vals);
    const auto line = state_call(bq_fusion_state_receive_apply_v1, receiver,
                                 fuzz::receive_record(aid, want.cmd, want.tid, ts, want.payload),
                                 false, 4096 + (expected ? expected->size() : 0));
    FUZZ_CHECK(line == expected);
    fuzz::count(line ? "state line rebuilt" : "state line not rebuildable");
    if (!line) receiver_stale = true;  // the receiver kept its values, the sender did not
  }

  void state_raw() {
    const int kind = in.ConsumeIntegralInRange(0, 2);
    const bool on_receiver = in.ConsumeBool();
    const std::string record = in.ConsumeRandomLengthString(96);
    const uint64_t handle = on_receiver ? receiver : spare;
    const auto *bytes = fuzz::bytes_of(record).data();
    if (kind == 0) {
      (void)bq_fusion_state_seed_v1(handle, bytes, record.size());
    } else {
      // A stray record may rebuild a long line of the receiver's templates.
      (void)state_call(kind == 1 ? bq_fusion_state_apply_v1 : bq_fusion_state_receive_apply_v1,
                       handle, record, in.ConsumeBool(), std::size_t{1} << 20);
    }
    if (on_receiver) receiver_stale = true;
  }

  void free_one() {
    const int which = in.ConsumeIntegralInRange(0, 2);
    uint64_t &handle = which == 0 ? sender : which == 1 ? receiver : spare;
    FUZZ_CHECK(bq_fusion_state_free_v1(handle) == 1);
    FUZZ_CHECK(bq_fusion_state_free_v1(handle) == 0);
    const std::string record = fuzz::seed_record(1, {});
    FUZZ_CHECK(bq_fusion_state_seed_v1(handle, fuzz::bytes_of(record).data(), record.size()) == 0);
    handle = bq_fusion_state_create_v1();
    FUZZ_CHECK(handle != 0);
    if (which == 0) model = {};
    if (which == 1) receiver_stale = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz::FreshContexts fresh;
  FuzzedDataProvider in(data, size);
  nucore::set_clock_for_testing(fake_clock);
  g_now = 2000000000;
  World w(in);
  w.files = in.ConsumeBool();
  if (w.files) {
    w.tx_root = fuzz::fresh_dir("tx");
    w.rx_root = fuzz::fresh_dir("rx");
    w.stray_root = fuzz::fresh_dir("stray");
  }
  w.sender = bq_fusion_state_create_v1();
  w.receiver = bq_fusion_state_create_v1();
  w.spare = bq_fusion_state_create_v1();
  for (int steps = 0; steps < 32 && in.remaining_bytes() > 0; ++steps) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0:
      case 1:
      case 2:
        w.run();
        break;
      case 3:
        w.batch();
        break;
      case 4:
        w.stray();
        break;
      case 5:
        w.expire();
        break;
      case 6:
      case 7:
        w.apply();
        break;
      case 8:
        w.state_raw();
        break;
      default:
        w.free_one();
        break;
    }
  }
  for (const uint64_t h : {w.sender, w.receiver, w.spare})
    FUZZ_CHECK(bq_fusion_state_free_v1(h) == 1);
  return 0;
}
