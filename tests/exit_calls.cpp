// Every export called while threads end and while the process exits: from a
// pthread key destructor, from a host thread_local destructor, from an
// atexit handler and from a static destructor, each once after the calling
// thread used the library and once without any call before. The calls made
// at exit use larger inputs than the ones before, so a per-thread buffer
// used after its destruction would have to grow. Each call's result is
// checked; the process exits with 1 on any failure (and under the
// sanitizers a use after free or a leak ends it too).
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brenvolquist_nucore.h"

namespace {

std::atomic<int> g_failures{0};
std::atomic<uint32_t> g_next_aid{100};

void check(bool ok, const char *where, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "%s: failed: %s\n", where, what);
  g_failures.fetch_add(1);
}

void put_u32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void put_u64(std::string &out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void put_text(std::string &out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}
void put_f64(std::string &out, double d) {
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  put_u64(out, bits);
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// A FactRecord with one sensor whose id is `id`.
std::string fact_record(std::string_view id) {
  std::string r;
  put_text(r, "dev");
  put_text(r, "ON");
  put_f64(r, 1700000000.0);
  put_u32(r, 1);
  put_text(r, id);
  put_text(r, "OK");
  put_f64(r, 21.5);
  put_text(r, "Cel");
  for (int i = 0; i < 3; ++i) put_u32(r, 0xFFFFFFFFu);
  return r;
}

// Calls all 29 exports; `size` is the length of the sensor ids sent, so the
// buffers behind the fact calls must hold at least that much.
void call_every_export(const char *where, size_t size) {
  const std::string id(size, 'k');
  char text[64];
  check(bq_nucore_version(text, sizeof text) == 1 && std::strcmp(text, BQ_VERSION_TEXT) == 0, where,
        "version");
  check(bq_standardize_json_v1("{}", 2, text, sizeof text) == 2, where, "standardize");
  using Reserved = int32_t (*)(const char *, size_t, char *, size_t) noexcept;
  for (const Reserved reserved :
       {bq_handshake_negotiate_v1, bq_node_dispatch_json_v1, bq_node_ensure_id_json_v1,
        bq_node_transmit_json_v1, bq_transporter_listen_v1, bq_transporter_send_v1})
    check(reserved("{}", 2, text, sizeof text) > 0, where, "reserved operation");
  check(bq_b62_encode_i64(10000, text, sizeof text) == 1 && std::strcmp(text, "2Bi") == 0, where,
        "b62 encode");
  int32_t ok = 0;
  check(bq_b62_decode_i64("2Bi", &ok) == 10000 && ok == 1, where, "b62 decode");
  const auto *digits = reinterpret_cast<const uint8_t *>("123456789");
  check(bq_crc8(digits, 9, 0x07, 0x00) == 0xF4, where, "crc8");
  check(bq_crc16_ccitt_pub(digits, 9, 0x1021, 0xFFFF) == 0x29B1, where, "crc16");
  check(bq_cmd_is_data(BQ_CMD_DIFF) == 1 &&
            bq_cmd_normalize_data(BQ_CMD_DIFF_SECURE) == BQ_CMD_DIFF &&
            bq_cmd_secure_variant(BQ_CMD_FULL) == BQ_CMD_FULL_SECURE,
        where, "command codes");

  const uint32_t aid = g_next_aid.fetch_add(1);
  const std::string line = std::to_string(aid) + ";node.ON.AYvP5Wh7|" + id + ">OK.Cel:TVK|";
  std::vector<uint8_t> bytes(4 * size + 4096);
  check(bq_auto_decompose_input(line.data(), line.size(), bytes.data(), bytes.size()) > 0, where,
        "decompose");

  // Sending and receiving by JSON request, in a context of this call.
  const std::string send =
      "{\"ctx_id\":" + std::to_string(aid) + ",\"raw_input\":\"" + line + "\"}";
  const int32_t n = bq_fusion_run_json_v1(send.data(), send.size(), bytes.data(), bytes.size());
  check(n > 0, where, "fusion run");
  std::vector<uint8_t> relayed(bytes.size());
  check(bq_fusion_relay_json_v1(send.data(), send.size(), relayed.data(), relayed.size()) > 0,
        where, "fusion relay");
  uint64_t slots[9] = {};
  check(n > 0 && bq_parse_header_min(bytes.data(), static_cast<size_t>(n), slots, 9) == 1 &&
            slots[0] == BQ_CMD_FULL && slots[5] == aid,
        where, "parse header");
  if (n > 0) {
    const std::string receive =
        "{\"ctx_id\":" + std::to_string(aid + 1000000) + ",\"packet_b64\":\"" +
        base64(std::string_view(reinterpret_cast<const char *>(bytes.data()),
                                static_cast<size_t>(n))) +
        "\"}";
    std::string fact(8 * size + 4096, '\0');
    const int32_t m =
        bq_fusion_decompress_json_v1(receive.data(), receive.size(), fact.data(), fact.size());
    check(m > 0 && fact.find("\"s1_id\":\"" + id + "\"") != std::string::npos, where,
          "fusion decompress");
  }

  // Compression by handle, alone and in a batch.
  const uint8_t empty_blob[13] = {};
  const uint64_t compressor = bq_compressor_create_v1(empty_blob, sizeof empty_blob);
  check(compressor != 0, where, "compressor create");
  const std::string record = fact_record(id);
  std::string compact(2 * size + 4096, '\0');
  check(bq_compress_fact_v1(compressor, reinterpret_cast<const uint8_t *>(record.data()),
                            record.size(), compact.data(), compact.size()) > 0,
        where, "compress fact");
  std::string batch;
  put_u64(batch, compressor);
  put_u64(batch, aid + 2000000);
  put_u32(batch, 1);
  put_u32(batch, 0);
  put_u32(batch, aid);
  batch.push_back('\0');
  put_text(batch, record);
  check(bq_pipeline_batch_v1(reinterpret_cast<const uint8_t *>(batch.data()), batch.size(),
                             bytes.data(), bytes.size()) > 8,
        where, "batch");
  check(bq_compressor_free_v1(compressor) == 1, where, "compressor free");

  // Fusion by state handle.
  const uint64_t state = bq_fusion_state_create_v1();
  check(state != 0, where, "state create");
  std::string seed;
  put_u32(seed, aid);
  put_u32(seed, 1);
  put_u32(seed, 30);
  put_text(seed, "n.{TS}|a>\x01:\x01|");
  put_u32(seed, 2);
  put_text(seed, "OK");
  put_text(seed, id);
  check(bq_fusion_state_seed_v1(state, reinterpret_cast<const uint8_t *>(seed.data()),
                                seed.size()) == 1,
        where, "state seed");
  std::string apply;
  put_u32(apply, aid);
  apply.push_back('\0');
  put_text(apply, "n.{TS}|a>\x01:\x01|");
  put_u32(apply, 2);
  put_text(apply, "OK");
  put_text(apply, id);
  check(bq_fusion_state_apply_v1(state, reinterpret_cast<const uint8_t *>(apply.data()),
                                 apply.size(), bytes.data(), bytes.size()) > 0,
        where, "state apply");
  std::string heart;
  put_u32(heart, aid);
  heart.push_back(static_cast<char>(BQ_CMD_HEART));
  put_u32(heart, 30);
  put_text(heart, "AYvP5Wh7");
  put_text(heart, "");
  const int32_t rebuilt =
      bq_fusion_state_receive_apply_v1(state, reinterpret_cast<const uint8_t *>(heart.data()),
                                       heart.size(), bytes.data(), bytes.size());
  check(rebuilt == static_cast<int32_t>(std::string_view("n.AYvP5Wh7|a>OK:|").size() + size), where,
        "state receive");
  check(bq_fusion_state_free_v1(state) == 1, where, "state free");
}

constexpr size_t kSmall = 40;
constexpr size_t kLarge = 4000;

// A host's thread_local, made before the thread's first call: it is
// destroyed after the library's per-thread objects of that thread.
struct HostLocal {
  bool used_before = false;
  ~HostLocal() {
    call_every_export(
        used_before ? "thread_local destructor (after use)" : "thread_local destructor (first use)",
        kLarge);
  }
};
thread_local HostLocal t_host;

pthread_key_t g_key;
int g_used_marker = 0;
int g_fresh_marker = 0;
void key_destructor(void *marker) {
  call_every_export(marker == &g_used_marker ? "pthread key destructor (after use)"
                                             : "pthread key destructor (first use)",
                    kLarge);
}

// Destroyed last of all: after main's atexit handler.
struct AtStaticExit {
  ~AtStaticExit() {
    call_every_export("static destructor", kLarge);
    if (g_failures.load() != 0) _exit(1);
  }
} g_at_static_exit;

void at_exit() {
  call_every_export("atexit handler", kLarge);
}

}  // namespace

int main() {
  if (pthread_key_create(&g_key, key_destructor) != 0) return 1;
  std::atexit(at_exit);
  call_every_export("main", kSmall);

  // A key destructor after the thread used the library, and without.
  std::thread([] {
    pthread_setspecific(g_key, &g_used_marker);
    call_every_export("thread (key)", kSmall);
  }).join();
  std::thread([] { pthread_setspecific(g_key, &g_fresh_marker); }).join();
  std::thread([] {
    t_host.used_before = true;  // made now, before the thread's first call
    call_every_export("thread (thread_local)", kSmall);
  }).join();
  std::thread([] { t_host.used_before = false; }).join();

  if (g_failures.load() != 0) return 1;
  std::puts("exit calls: main and threads done");
  return 0;
}
