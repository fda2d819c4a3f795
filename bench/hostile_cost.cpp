// The worst a sender can make one request cost: CPU time and answer size of
// a receive request against its size, after a hostile FULL (many empty sensor
// segments, or the longest line taken with every byte escaped in the
// answer), after a registry file of a given size that holds nothing usable,
// and for a batch with a registry root against its count of distinct
// devices. A plain program over the C interface only, so the same source
// measures any build of the library:
//   nucore_hostile_cost [--quick]
// Each row: the case, the request size, the CPU time of the request (the
// most of five repeats for HEARTs) and the answer size. The machine's load
// is printed first: figures are only comparable within one run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "brenvolquist_nucore.h"
#include "temp_dir.hpp"

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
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

// A framed packet with one route: command, route count 1, aid, tid, six
// timestamp bytes, body, CRC-8 of the body, CRC-16 of everything before.
std::string packet(uint8_t cmd, uint32_t aid, uint8_t tid, std::string_view body) {
  std::string p;
  p.push_back(static_cast<char>(cmd));
  p.push_back(1);
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>(aid >> shift));
  p.push_back(static_cast<char>(tid));
  p.append("\x01\x8B\xCF\xE5\x68\x7B", 6);
  p.append(body);
  p.push_back(static_cast<char>(
      bq_crc8(reinterpret_cast<const uint8_t *>(body.data()), body.size(), 0x07, 0x00)));
  const uint16_t crc =
      bq_crc16_ccitt_pub(reinterpret_cast<const uint8_t *>(p.data()), p.size(), 0x1021, 0xFFFF);
  p.push_back(static_cast<char>(crc >> 8));
  p.push_back(static_cast<char>(crc));
  return p;
}

std::string receive_request(uint64_t ctx, std::string_view pkt, std::string_view root) {
  std::string r = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + base64(pkt) + "\"";
  if (!root.empty()) r += ",\"registry_root\":\"" + std::string(root) + "\"";
  return r + "}";
}

struct Measured {
  double cpu_ms;
  int64_t answer_bytes;  // the size the count rule reports
};

Measured receive(const std::string &request) {
  static std::vector<char> out(512u << 20);  // room for any answer measured here
  const double start = thread_cpu_ms();
  const int32_t n =
      bq_fusion_decompress_json_v1(request.data(), request.size(), out.data(), out.size());
  return {thread_cpu_ms() - start, n < 0 ? -int64_t{n} : int64_t{n}};
}

// The most CPU of five HEARTs (tid 24) against what the context holds.
Measured worst_heart(uint64_t ctx, uint32_t aid, std::string_view root, size_t &request_bytes) {
  const std::string request = receive_request(ctx, packet(BQ_CMD_HEART, aid, 24, ""), root);
  request_bytes = request.size();
  Measured worst{0, 0};
  for (int i = 0; i < 5; ++i) {
    const Measured m = receive(request);
    worst.cpu_ms = std::max(worst.cpu_ms, m.cpu_ms);
    worst.answer_bytes = std::max(worst.answer_bytes, m.answer_bytes);
  }
  return worst;
}

void print_row(const char *name, size_t input_bytes, size_t request_bytes, const Measured &m) {
  std::printf("%-34s %12zu %12zu %12.2f %12" PRId64 "\n", name, input_bytes, request_bytes,
              m.cpu_ms, m.answer_bytes);
}

uint64_t g_ctx = 7'000'000;

// A FULL whose line is "a.b.AAAAAAAB|" and ">:|" repeated to line_bytes,
// then HEARTs against it.
void empty_segments(size_t line_bytes) {
  std::string line = "a.b.AAAAAAAB|";
  while (line.size() + 3 <= line_bytes) line += ">:|";
  const uint64_t ctx = ++g_ctx;
  const std::string full = receive_request(ctx, packet(BQ_CMD_FULL, 5, 24, line), "");
  print_row("FULL, empty segments", line.size(), full.size(), receive(full));
  size_t heart_bytes = 0;
  const Measured heart = worst_heart(ctx, 5, "", heart_bytes);
  print_row("  then HEART (max of 5)", line.size(), heart_bytes, heart);
}

// The longest line taken, its sensor ids of bytes the answer escapes six
// times over; sensors as many as the line holds.
void escaped_ids(size_t sensors, size_t line_bytes) {
  std::string line = "a.b.AAAAAAAB|";
  const size_t per = (line_bytes - line.size()) / sensors;
  const std::string segment = std::string(per - 3, '\x02') + ">:|";
  for (size_t i = 0; i < sensors; ++i) line += segment;
  const uint64_t ctx = ++g_ctx;
  const std::string full = receive_request(ctx, packet(BQ_CMD_FULL, 6, 24, line), "");
  print_row("FULL, escaped ids", line.size(), full.size(), receive(full));
  size_t heart_bytes = 0;
  const Measured heart = worst_heart(ctx, 6, "", heart_bytes);
  print_row("  then HEART (max of 5)", line.size(), heart_bytes, heart);
}

// A device whose registry file holds file_bytes of nothing usable (a sparse
// file: zero bytes), then HEARTs for it in a fresh context.
void unusable_registry_file(const std::string &root, size_t file_bytes) {
  const uint32_t aid = 9;
  const std::string dir = root + "/00";
  mkdir(dir.c_str(), 0777);
  mkdir((dir + "/00").c_str(), 0777);
  const std::string path = dir + "/00/9.json";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(file_bytes)) != 0) std::abort();
  close(fd);
  size_t heart_bytes = 0;
  const Measured heart = worst_heart(++g_ctx, aid, root, heart_bytes);
  print_row("HEART, unusable registry file", file_bytes, heart_bytes, heart);
  unlink(path.c_str());
}

void put_u32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void put_u64(std::string &out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// One batch of `devices` facts, each of its own device, with a registry root.
void batch_with_root(const std::string &root, uint32_t devices) {
  const uint8_t empty_blob[13] = {};
  const uint64_t compressor = bq_compressor_create_v1(empty_blob, sizeof empty_blob);
  std::string fact;
  const auto text = [&fact](std::string_view t) {
    put_u32(fact, static_cast<uint32_t>(t.size()));
    fact.append(t);
  };
  text("dev");
  text("ON");
  put_u64(fact, 0x41D954FC40000000ull);  // 1700000000.0
  put_u32(fact, 1);
  text("t");
  text("OK");
  put_u64(fact, 0x4035800000000000ull);  // 21.5
  text("Cel");
  for (int i = 0; i < 3; ++i) put_u32(fact, 0xFFFFFFFFu);
  std::string request;
  put_u64(request, compressor);
  put_u64(request, ++g_ctx);
  put_u32(request, devices);
  put_u32(request, static_cast<uint32_t>(root.size()));
  request += root;
  for (uint32_t aid = 1; aid <= devices; ++aid) {
    put_u32(request, aid);
    request.push_back('\0');
    put_u32(request, static_cast<uint32_t>(fact.size()));
    request += fact;
  }
  static std::vector<uint8_t> out(64u << 20);
  const double start = thread_cpu_ms();
  const int32_t n = bq_pipeline_batch_v1(reinterpret_cast<const uint8_t *>(request.data()),
                                         request.size(), out.data(), out.size());
  const Measured m{thread_cpu_ms() - start, n < 0 ? -int64_t{n} : int64_t{n}};
  print_row("batch with root, distinct devices", devices, request.size(), m);
  (void)bq_compressor_free_v1(compressor);
}

}  // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  if (FILE *load = std::fopen("/proc/loadavg", "r")) {
    char text[128] = {};
    if (std::fgets(text, sizeof text, load) != nullptr) std::printf("load average: %s", text);
    std::fclose(load);
  }
  std::printf("%-34s %12s %12s %12s %12s\n", "case", "input bytes", "request B", "CPU ms",
              "answer B");
  for (const size_t bytes : {size_t{2} << 10, size_t{64} << 10, size_t{1} << 20})
    if (!quick || bytes <= (64u << 10)) empty_segments(bytes);
  escaped_ids(1024, 64 * 1024);

  const std::string root = nucore::testing_support::make_temp_dir("nucore_hostile_");
  if (root.empty()) return 1;
  for (const size_t bytes : {size_t{1} << 10, size_t{1} << 20, size_t{64} << 20})
    unusable_registry_file(root, bytes);
  for (const uint32_t devices : {1000u, 4000u, 16000u})
    if (!quick || devices <= 1000) batch_with_root(root, devices);
  const std::string remove = "rm -rf '" + root + "'";
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}
