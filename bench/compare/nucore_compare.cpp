// nucore_compare: bytes on the wire per fact and facts per second on one core,
// for the library's sending and receiving paths and for what a host would use
// instead (JSON with a zstd dictionary, SenML in CBOR), measured side by side
// in one run over the same facts.
//
//   nucore_compare [CSV] [--rounds N] [--root-facts N] [--facts N] [--only PATH]
//
// CSV: a room-climate file (columns AbsT, NID, Temp, RelH, L1, L2); without
// it, --facts synthetic facts of the same shape (default 97450). Every path
// runs --rounds times (default 3) in turn, and the round with the least CPU
// time counts. The one-by-one run with a registry root writes a file per
// changed fact, so it and its batch counterpart run on the first
// --root-facts facts (default 3000); so does the receiver with a registry
// root and the bare write-and-rename loop it is measured against. --only
// runs some paths alone, named with commas between them (batch, batch-root,
// one, receive, state, receive-root, zstd, senml, root-pair), for profiling;
// the batch without root always runs once, as the receivers' packets come
// from it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brenvolquist_nucore.h"
#include "facts.hpp"
#include "measure.hpp"
#include "nucore_paths.hpp"
#include "peer_senml.hpp"
#include "peer_zstd.hpp"
#include "temp_dir.hpp"

namespace compare {
namespace {

// Facts per batch request. It also sizes run_batches' result buffer.
constexpr size_t kBatchSize = 1000;
constexpr size_t kDictionaryBytes = 16 * 1024;
constexpr int kZstdLevel = 3;
// The size of each slot in a Messages buffer and the output space given to every call. A larger
// batch entry fails the run.
constexpr size_t kMaxMessage = 1024;  // every message of these facts is far shorter

// Prints the reason and ends the process with status 1.
[[noreturn]] void fail(const std::string &what) {
  fprintf(stderr, "nucore_compare: %s\n", what.c_str());
  exit(1);
}

struct Options {
  std::string csv;
  int rounds = 3;
  size_t root_facts = 3000;
  size_t synthetic = 97450;
  std::string only;
  // only: empty (every path) or paths separated by commas.
  [[nodiscard]] bool runs(std::string_view path) const {
    if (only.empty()) return true;
    for (std::string_view rest = only; !rest.empty();) {
      const size_t comma = rest.find(',');
      if (rest.substr(0, comma) == path) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
  }
};

Options parse_options(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Consumes the next argument and requires all of it to parse. It is generic so it serves both
    // int and size_t; a negative number for a size_t field fails in from_chars.
    const auto number = [&](auto &out) {
      if (i + 1 >= argc) fail(std::string(arg) + " needs a number");
      const std::string_view v = argv[++i];
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
      if (ec != std::errc() || end != v.data() + v.size()) fail("bad number " + std::string(v));
    };
    if (arg == "--rounds") {
      number(o.rounds);
      // At least one round is needed. Best starts at infinity, so with no rounds every rate would
      // be 0.
      if (o.rounds < 1) fail("--rounds must be at least 1");
    } else if (arg == "--root-facts") {
      number(o.root_facts);
    } else if (arg == "--facts") {
      number(o.synthetic);
    } else if (arg == "--only") {
      if (i + 1 >= argc) fail("--only needs a path name");
      o.only = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      printf(
          "usage: nucore_compare [CSV] [--rounds N] [--root-facts N] [--facts N] "
          "[--only batch|batch-root|one|receive|state|receive-root|zstd|senml|root-pair[,...]]\n");
      exit(0);
    } else if (!arg.empty() && arg.front() == '-') {
      fail("unknown option " + std::string(arg));
    } else {
      // Any argument not starting with '-' is taken as the CSV path, and a later one replaces an
      // earlier one.
      o.csv = arg;
    }
  }
  return o;
}

// Messages one after another in one buffer.
struct Messages {
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;  // ends[i] is where message i ends

  void reset(size_t count) {
    // Each of the count messages gets up to kMaxMessage bytes. Clearing ends resets used() to 0,
    // so writers start again at the front. Old bytes stay, but they are never read.
    bytes.resize(count * kMaxMessage);
    ends.clear();
    ends.reserve(count);
  }
  [[nodiscard]] size_t used() const { return ends.empty() ? 0 : ends.back(); }
  [[nodiscard]] size_t size() const { return ends.size(); }
  [[nodiscard]] std::string_view at(size_t i) const {
    // Message i runs from the previous end to its own end.
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return {reinterpret_cast<const char *>(bytes.data()) + begin, ends[i] - begin};
  }
};

// ---- the library's paths ----

// bq_pipeline_batch_v1 over prepared requests; the packets go to out.
Elapsed run_batches(std::vector<std::string> &requests, uint64_t ctx_id, Messages &out,
                    size_t fact_count) {
  // Static, so it is allocated once for all calls. It holds a 4-byte count plus up to 1000 entries
  // of a 4-byte length and a packet.
  static std::vector<uint8_t> result(4 + kBatchSize * (4 + kMaxMessage));
  out.reset(fact_count);
  Stopwatch watch;
  for (auto &req : requests) {
    // The context id is rewritten in the prepared request outside the timed region. Each run gets
    // a new context without rebuilding its requests.
    set_batch_ctx(req, ctx_id);
    watch.start();
    const int32_t n = bq_pipeline_batch_v1(reinterpret_cast<const uint8_t *>(req.data()),
                                           req.size(), result.data(), result.size());
    watch.stop();
    // n is the number of result bytes. Zero or a negative value means the call failed.
    if (n <= 0) fail("bq_pipeline_batch_v1 answered " + std::to_string(n));
    // Entries: u32 count, then u32 length + packet each.
    const uint8_t *p = result.data() + 4;
    const uint8_t *const end = result.data() + n;
    while (p + 4 <= end) {
      // The length is read big-endian: bytes 00 00 00 1A give 26.
      const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
      p += 4;
      if (len == 0 || len > kMaxMessage || p + len > end) fail("batch entry without a packet");
      std::memcpy(out.bytes.data() + out.used(), p, len);
      out.ends.push_back(out.used() + len);
      p += len;
    }
  }
  // Exactly one packet per fact over all batches. The later checks compare packets by index and
  // rely on this.
  if (out.size() != fact_count) fail("batch answered a packet count other than its facts");
  return watch.total();
}

// bq_compress_fact_v1, then the line in a JSON request through
// bq_fusion_run_json_v1, one fact at a time.
Elapsed run_one_by_one(uint64_t compressor, const std::vector<std::string> &records,
                       const std::vector<Fact> &facts, size_t count, uint64_t ctx_id,
                       const std::string &root, Messages &out) {
  // The request text is built once. Per fact, only the "<aid>;<line>" part between head and tail
  // is rewritten in place.
  const std::string head = "{\"ctx_id\":" + std::to_string(ctx_id) + ",\"raw_input\":\"";
  const std::string tail = root.empty() ? "\"}" : "\",\"registry_root\":\"" + root + "\"}";
  // Room for head, tail, 16 bytes for the address and ';' (a uint32 needs at most 10 digits, the
  // limit given to to_chars) and a line of up to kMaxMessage.
  std::vector<char> req(head.size() + tail.size() + 16 + kMaxMessage);
  std::memcpy(req.data(), head.data(), head.size());
  out.reset(count);
  size_t used = 0;
  Stopwatch watch;
  watch.start();
  // One timing span covers the whole loop, compression and fusion call alike.
  for (size_t i = 0; i < count; ++i) {
    // "<aid>;<line>": the device address travels in the line's prefix.
    char *p = req.data() + head.size();
    p = std::to_chars(p, p + 10, facts[i].node).ptr;
    *p++ = ';';
    const int32_t line =
        bq_compress_fact_v1(compressor, reinterpret_cast<const uint8_t *>(records[i].data()),
                            records[i].size(), p, kMaxMessage);
    if (line <= 0) fail("bq_compress_fact_v1 answered " + std::to_string(line));
    p += line;
    std::memcpy(p, tail.data(), tail.size());
    p += tail.size();
    // The output goes straight into out in fact order, so it can be compared with the batch
    // packets by index.
    const int32_t n = bq_fusion_run_json_v1(req.data(), static_cast<size_t>(p - req.data()),
                                            out.bytes.data() + used, kMaxMessage);
    if (n <= 0) fail("bq_fusion_run_json_v1 answered " + std::to_string(n));
    used += static_cast<size_t>(n);
    out.ends.push_back(used);
  }
  watch.stop();
  return watch.total();
}

// Each packet in Base64 inside a JSON request through
// bq_fusion_decompress_json_v1; the facts go to out. With a registry root,
// the first count packets, the root a member of the request.
// bq_fusion_decompress_json_v1 over the packets, each in its request as a
// host hands it over (built before the clock starts, as the peer's frames
// are); the facts go to out.
Elapsed run_receive(const Messages &packets, uint64_t ctx_id, Messages &out,
                    const std::string &root = "", size_t count = SIZE_MAX) {
  // By default every packet is used. Registry-root runs pass root_n.
  count = std::min(count, packets.size());
  const std::string head = "{\"ctx_id\":" + std::to_string(ctx_id) + ",\"packet_b64\":\"";
  const std::string tail = root.empty() ? "\"}" : "\",\"registry_root\":\"" + root + "\"}";
  Messages requests;
  size_t request_bytes = 0;
  for (size_t i = 0; i < count; ++i)
    request_bytes += head.size() + (packets.at(i).size() + 2) / 3 * 4 + tail.size();
  requests.bytes.resize(request_bytes);
  requests.ends.reserve(count);
  char *const first = reinterpret_cast<char *>(requests.bytes.data());
  char *p = first;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view packet = packets.at(i);
    p = std::copy(head.begin(), head.end(), p);
    p += write_base64(reinterpret_cast<const uint8_t *>(packet.data()), packet.size(), p);
    p = std::copy(tail.begin(), tail.end(), p);
    requests.ends.push_back(static_cast<size_t>(p - first));
  }
  out.reset(count);
  size_t used = 0;
  Stopwatch watch;
  watch.start();
  // Only the decoding calls are timed. Base64 encoding and request building happen above.
  for (size_t i = 0; i < count; ++i) {
    const std::string_view req = requests.at(i);
    const int32_t n = bq_fusion_decompress_json_v1(
        req.data(), req.size(), reinterpret_cast<char *>(out.bytes.data()) + used, kMaxMessage);
    if (n <= 0) fail("bq_fusion_decompress_json_v1 answered " + std::to_string(n));
    used += static_cast<size_t>(n);
    out.ends.push_back(used);
  }
  watch.stop();
  return watch.total();
}

// Reads the whole file. A read error simply ends the loop and returns what was read.
std::optional<std::string> read_text_file(const std::string &path, std::string &error) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

// Writes bytes to temp (a new file) and renames it over target.
bool replace_file_bare(const std::string &temp, const std::string &target, std::string_view bytes) {
  // O_EXCL requires that temp does not exist yet. That is why run_bare_replace puts the packet
  // index in every temporary name. The mode is further reduced by the umask.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const bool closed = close(fd) == 0;
  // Renames only when the write was complete and the close succeeded.
  return written && closed && rename(temp.c_str(), target.c_str()) == 0;
}

// What a file system allows at best for the registry-root receive: per
// packet that rewrites its device's file (FULL and DIFF), the bytes of that
// file written to a new temporary name in the file's directory and renamed
// over a file there, as a bare loop of system calls.
Elapsed run_bare_replace(const Messages &packets, size_t count, const std::string &root) {
  // Preparation reads the registry files that run_receive wrote under the same root. It must
  // therefore follow a receive into that directory, as it does in run.
  std::vector<std::string> targets, temps;
  std::vector<std::string> contents;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view packet = packets.at(i);
    // Byte 0 is the command. Bytes 2 to 5 are the device address, big-endian.
    const auto cmd = static_cast<uint8_t>(packet.front());
    if (cmd != BQ_CMD_FULL && cmd != BQ_CMD_DIFF) continue;
    const auto *b = reinterpret_cast<const uint8_t *>(packet.data());
    const uint32_t aid =
        (uint32_t{b[2]} << 24) | (uint32_t{b[3]} << 16) | (uint32_t{b[4]} << 8) | b[5];
    char padded[16];
    // The address is padded to 10 digits. Its first two and next two digits name the directories:
    // address 1 gives "0000000001", so the file is root/00/00/1.json.
    snprintf(padded, sizeof padded, "%010u", aid);
    const std::string dir = root + "/" + std::string(padded, 2) + "/" + std::string(padded + 2, 2);
    const std::string file = dir + "/" + std::to_string(aid) + ".json";
    std::string error;
    const auto text = read_text_file(file, error);
    if (!text) fail("registry file of device " + std::to_string(aid) + " missing: " + error);
    contents.push_back(*text);
    // Writes to bare.<aid>.json beside the registry file, leaving that file unchanged. Packets of
    // the same device rename over the same target.
    targets.push_back(dir + "/bare." + std::to_string(aid) + ".json");
    temps.push_back(dir + "/.bare." + std::to_string(aid) + "." + std::to_string(i) + ".tmp");
  }
  Stopwatch watch;
  watch.start();
  // Only the open, write, close and rename calls are timed.
  for (size_t k = 0; k < targets.size(); ++k)
    if (!replace_file_bare(temps[k], targets[k], contents[k])) fail("bare write and rename failed");
  watch.stop();
  return watch.total();
}

// Every packet into a fusion state: a FULL packet's line seeded into the
// state (bq_fusion_state_seed_v1, its device's one template), each HEART and
// DIFF through bq_fusion_state_receive_apply_v1, its input prepared before
// the clock starts. The rebuilt lines go to out.
Elapsed run_state_receive(const Messages &packets, Messages &out) {
  Messages inputs;
  inputs.reset(packets.size());
  std::vector<uint8_t> seed(4 * kMaxMessage);
  for (size_t i = 0; i < packets.size(); ++i) {
    const std::string_view packet = packets.at(i);
    const auto *b = reinterpret_cast<const uint8_t *>(packet.data());
    const uint8_t cmd = b[0];
    // One route address: cmd, 1, aid, tid, six timestamp bytes, body, CRC-8, CRC-16.
    const std::string_view aid_tid = packet.substr(2, 5);
    const std::string_view body = packet.substr(13, packet.size() - 16);
    uint8_t *const start = inputs.bytes.data() + inputs.used();
    uint8_t *p = start;
    if (cmd == BQ_CMD_FULL) {
      // decomposed_seed returns the seed's length, and 0 means the line did not decompose.
      const size_t n = decomposed_seed(aid_tid, body, seed);
      if (n == 0 || n > kMaxMessage) fail("a FULL packet's line does not decompose");
      std::memcpy(p, seed.data(), n);
      p += n;
    } else {
      // u32 aid, u8 command, u32 tid, u32 + timestamp text, u32 + body.
      std::memcpy(p, aid_tid.data(), 4);
      p[4] = cmd;
      p[5] = p[6] = p[7] = 0;
      p[8] = static_cast<uint8_t>(aid_tid[4]);
      p += 9;
      *p++ = 0, *p++ = 0, *p++ = 0, *p++ = 8;
      p += timestamp_text(b + 7, reinterpret_cast<char *>(p));
      const auto len = static_cast<uint32_t>(body.size());
      *p++ = static_cast<uint8_t>(len >> 24), *p++ = static_cast<uint8_t>(len >> 16);
      *p++ = static_cast<uint8_t>(len >> 8), *p++ = static_cast<uint8_t>(len);
      std::memcpy(p, body.data(), body.size());
      p += body.size();
    }
    inputs.ends.push_back(inputs.used() + static_cast<size_t>(p - start));
  }

  const uint64_t state = bq_fusion_state_create_v1();
  if (state == 0) fail("bq_fusion_state_create_v1 failed");
  out.reset(packets.size());
  size_t used = 0;
  Stopwatch watch;
  watch.start();
  for (size_t i = 0; i < packets.size(); ++i) {
    const std::string_view in = inputs.at(i);
    const auto *bytes = reinterpret_cast<const uint8_t *>(in.data());
    // FULL packets only seed the state and give no line. out therefore holds one line per HEART or
    // DIFF, and check_lines skips FULL packets the same way.
    if (static_cast<uint8_t>(packets.at(i).front()) == BQ_CMD_FULL) {
      if (bq_fusion_state_seed_v1(state, bytes, in.size()) != 1) fail("seeding a FULL failed");
      continue;
    }
    const int32_t n = bq_fusion_state_receive_apply_v1(state, bytes, in.size(),
                                                       out.bytes.data() + used, kMaxMessage);
    if (n <= 0) fail("bq_fusion_state_receive_apply_v1 answered " + std::to_string(n));
    used += static_cast<size_t>(n);
    out.ends.push_back(used);
  }
  watch.stop();
  (void)bq_fusion_state_free_v1(state);
  return watch.total();
}

// ---- the peers ----

Elapsed run_zstd_encode(ZstdDictPeer &zstd, const std::vector<std::string> &texts, Messages &out) {
  out.reset(texts.size());
  size_t used = 0;
  Stopwatch watch;
  watch.start();
  for (const auto &text : texts) {
    // The peer's compress returns the frame size, and 0 means failure.
    const size_t n = zstd.compress(text, out.bytes.data() + used, kMaxMessage);
    if (n == 0) fail("zstd compression failed");
    used += n;
    out.ends.push_back(used);
  }
  watch.stop();
  return watch.total();
}

Elapsed run_zstd_decode(ZstdDictPeer &zstd, const Messages &frames, Messages &out) {
  out.reset(frames.size());
  size_t used = 0;
  Stopwatch watch;
  watch.start();
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string_view frame = frames.at(i);
    const size_t n =
        zstd.decompress(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(),
                        reinterpret_cast<char *>(out.bytes.data()) + used, kMaxMessage);
    if (n == 0) fail("zstd decompression failed");
    used += n;
    out.ends.push_back(used);
  }
  watch.stop();
  return watch.total();
}

Elapsed run_senml_encode(const std::vector<Fact> &facts, Messages &out) {
  out.reset(facts.size());
  size_t used = 0;
  Stopwatch watch;
  watch.start();
  for (const auto &fact : facts) {
    const size_t n = senml_cbor_encode(fact, out.bytes.data() + used, kMaxMessage);
    if (n == 0) fail("SenML CBOR encoding failed");
    used += n;
    out.ends.push_back(used);
  }
  watch.stop();
  return watch.total();
}

Elapsed run_senml_decode(const Messages &packs) {
  Stopwatch watch;
  watch.start();
  // Decoding only has to succeed. The decoded packs are not kept or compared.
  for (size_t i = 0; i < packs.size(); ++i) {
    const std::string_view pack = packs.at(i);
    if (!senml_cbor_decode(reinterpret_cast<const uint8_t *>(pack.data()), pack.size()))
      fail("SenML CBOR decoding failed");
  }
  watch.stop();
  return watch.total();
}

// ---- checks ----

void check_received(const Messages &received, const std::vector<Fact> &facts) {
  if (received.size() != facts.size()) fail("received fact count differs");
  std::string reason;
  // Facts are compared by index. This holds only because run_receive writes its output in packet
  // order and the packets are in fact order.
  for (size_t i = 0; i < facts.size(); ++i)
    if (!fact_json_matches(received.at(i), facts[i], reason))
      fail("fact " + std::to_string(i) + " did not come back: " + reason + "\n  " +
           std::string(received.at(i)));
}

// Each line a fusion state rebuilt is the compact line the fact was sent as.
void check_lines(const Messages &lines, const Messages &packets, uint64_t compressor,
                 const std::vector<std::string> &records) {
  // The expected line is the compressor's line for the same record. k walks the rebuilt lines
  // while i walks all packets, FULL included.
  std::vector<char> line(kMaxMessage);
  size_t k = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (static_cast<uint8_t>(packets.at(i).front()) == BQ_CMD_FULL) continue;
    const int32_t n =
        bq_compress_fact_v1(compressor, reinterpret_cast<const uint8_t *>(records[i].data()),
                            records[i].size(), line.data(), line.size());
    if (n <= 0 || k >= lines.size() ||
        lines.at(k) != std::string_view(line.data(), static_cast<size_t>(n)))
      fail("fusion state: line of packet " + std::to_string(i) + " differs");
    ++k;
  }
  // Also fails when the state rebuilt more lines than there are HEART and DIFF packets.
  if (k != lines.size()) fail("fusion state: line count differs");
}

void check_same_packets(const Messages &a, const Messages &b, size_t count, const char *what) {
  // Compares only the first count packets, so root_n-sized runs can be checked against the full
  // batch output.
  for (size_t i = 0; i < count; ++i)
    if (a.at(i) != b.at(i)) fail(std::string(what) + ": packet " + std::to_string(i) + " differs");
}

// ---- report ----

std::string cpu_model() {
  FILE *f = fopen("/proc/cpuinfo", "r");
  if (f == nullptr) return "unknown CPU";
  char line[512];
  std::string model = "unknown CPU";
  while (fgets(line, sizeof line, f) != nullptr) {
    const std::string_view l = line;
    if (!l.starts_with("model name")) continue;
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    // colon + 2 skips the ": " after the field name. Only the first "model name" line is used, and
    // "unknown CPU" stays when none is found.
    model = l.substr(colon + 2);
    while (!model.empty() && (model.back() == '\n' || model.back() == ' ')) model.pop_back();
    break;
  }
  fclose(f);
  return model;
}

std::string with_commas(double v) {
  // Rounds to an integer first. A comma goes before digit i whenever the digits left are a
  // multiple of 3: 1234567 gives "1,234,567".
  const std::string digits = std::to_string(static_cast<uint64_t>(std::llround(v)));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

struct Row {
  std::string name;
  // Rows with NaN print an empty bytes column.
  double bytes_per_fact;  // NaN: not a wire format
  Best time;
  size_t facts;
  // A path not run in any round keeps Best at infinity and so gets a rate of 0.
  [[nodiscard]] double rate() const { return static_cast<double>(facts) / time.cpu_s; }
  [[nodiscard]] double wall_rate() const { return static_cast<double>(facts) / time.wall_s; }
};

struct Packets {
  size_t full = 0;
  size_t heart = 0;
  size_t diff = 0;
};

// Any command other than FULL, HEART or DIFF fails the run.
Packets count_commands(const Messages &packets) {
  Packets c;
  for (size_t i = 0; i < packets.size(); ++i) {
    switch (static_cast<uint8_t>(packets.at(i).front())) {
      case BQ_CMD_FULL:
        ++c.full;
        break;
      case BQ_CMD_HEART:
        ++c.heart;
        break;
      case BQ_CMD_DIFF:
        ++c.diff;
        break;
      default:
        fail("packet with an unexpected command");
    }
  }
  return c;
}

double mean_size(const Messages &m) {
  // Mean bytes per message: the total used divided by the message count.
  return static_cast<double>(m.used()) / static_cast<double>(m.size());
}

// With at_most the target is met when measured <= wanted, otherwise when measured >= wanted.
void print_target(const char *what, double measured, double wanted, bool at_most = false) {
  const bool met = at_most ? measured <= wanted : measured >= wanted;
  printf("| %s | %.2f | %s %.1f | %s |\n", what, measured, at_most ? "<=" : ">=", wanted,
         met ? "met" : "MISSED");
}

int run(const Options &options) {
  // ---- facts and inputs ----
  std::vector<Fact> facts;
  std::string source;
  if (options.csv.empty()) {
    facts = synthetic_facts(options.synthetic);
    source = "built-in generator (synthetic room-climate readings)";
  } else {
    std::string error;
    auto loaded = load_csv(options.csv, error);
    if (!loaded) fail(error);
    facts = std::move(*loaded);
    source = std::filesystem::path(options.csv).filename().string();
  }
  // At least 10 facts, so the zstd dictionary gets at least one sample from n / 10.
  if (facts.size() < 10) fail("too few facts");
  const size_t n = facts.size();
  // Root runs use at most root_facts facts, and fewer when the input is smaller.
  const size_t root_n = std::min(options.root_facts, n);

  const std::string blob = compressor_blob();
  const uint64_t compressor =
      bq_compressor_create_v1(reinterpret_cast<const uint8_t *>(blob.data()), blob.size());
  if (compressor == 0) fail("compressor rejected");
  std::vector<std::string> records;
  records.reserve(n);
  // Records and JSON texts are built once, before any clock runs.
  for (const auto &f : facts) records.push_back(fact_record(f));
  std::vector<std::string> json_texts;
  json_texts.reserve(n);
  for (const auto &f : facts) json_texts.push_back(fact_json_text(f));

  std::string error;
  // The first tenth of the JSON texts are the dictionary samples: 97450 facts give 9745.
  const std::vector<std::string> samples(json_texts.begin(), json_texts.begin() + n / 10);
  const auto zstd = ZstdDictPeer::train(samples, kDictionaryBytes, kZstdLevel, error);
  if (!zstd) fail(error);

  const std::string temp_root = nucore::testing_support::make_temp_dir("nucore_compare_");
  if (temp_root.empty()) fail("cannot create a temporary directory");

  // Requests without a root are built once. run_batches only rewrites their context id each round.
  auto batches = batch_requests(compressor, records, facts, 0, n, kBatchSize, "");

  // ---- rounds ----
  Best batch_time, batch_root_time, one_time, receive_time, zstd_enc_time, zstd_dec_time,
      senml_enc_time, senml_dec_time, sub_batch_root_time, sub_one_root_time, state_time,
      receive_root_time, bare_replace_time;
  Messages batch_packets, packets, received, frames, texts, packs, lines;
  Packets commands;
  double batch_bytes = 0, zstd_bytes = 0, senml_bytes = 0;
  // Incremented before each use, so every run gets its own context id, the first being 7001.
  uint64_t next_ctx = 7000;  // context ids as a host numbers them

  for (int round = 0; round < options.rounds; ++round) {
    const std::string round_dir = temp_root + "/round" + std::to_string(round);

    // Runs in round 0 even when not selected, because batch_packets feed the receivers, the fusion
    // state and every packet check.
    if (round == 0 || options.runs("batch")) {
      batch_time.keep(run_batches(batches, ++next_ctx, batch_packets, n));
      if (round == 0) {
        // The command counts and mean size are taken from round 0 only.
        commands = count_commands(batch_packets);
        batch_bytes = mean_size(batch_packets);
      }
    }
    if (options.runs("receive")) {
      receive_time.keep(run_receive(batch_packets, ++next_ctx, received));
      // Correctness is checked in round 0 only. Later rounds are timed without checks.
      if (round == 0) check_received(received, facts);
    }
    if (options.runs("state")) {
      state_time.keep(run_state_receive(batch_packets, lines));
      if (round == 0) check_lines(lines, batch_packets, compressor, records);
    }

    if (options.runs("batch-root")) {
      // Rebuilt each round, since each round's directory is removed at its end.
      auto with_root =
          batch_requests(compressor, records, facts, 0, n, kBatchSize, round_dir + "/batch");
      batch_root_time.keep(run_batches(with_root, ++next_ctx, packets, n));
      // A registry root must not change a single packet.
      if (round == 0) check_same_packets(packets, batch_packets, n, "batch with registry root");
    }

    if (options.runs("one")) {
      // Reuses packets, overwriting what the batch-root run left there.
      one_time.keep(run_one_by_one(compressor, records, facts, n, ++next_ctx, "", packets));
      if (round == 0) check_same_packets(packets, batch_packets, n, "one by one");
    }

    if (options.runs("zstd")) {
      zstd_enc_time.keep(run_zstd_encode(*zstd, json_texts, frames));
      zstd_dec_time.keep(run_zstd_decode(*zstd, frames, texts));
      if (round == 0) {
        for (size_t i = 0; i < n; ++i)
          if (texts.at(i) != json_texts[i]) fail("zstd round trip differs at " + std::to_string(i));
        zstd_bytes = mean_size(frames);
      }
    }

    if (options.runs("senml")) {
      senml_enc_time.keep(run_senml_encode(facts, packs));
      senml_dec_time.keep(run_senml_decode(packs));
      if (round == 0) senml_bytes = mean_size(packs);
    }

    // The registry-root pair on the first root_n facts.
    if (options.runs("root-pair")) {
      // Both halves of the pair write to the registry under separate directories of the same
      // round.
      auto with_root = batch_requests(compressor, records, facts, 0, root_n, kBatchSize,
                                      round_dir + "/sub_batch");
      sub_batch_root_time.keep(run_batches(with_root, ++next_ctx, packets, root_n));
      sub_one_root_time.keep(run_one_by_one(compressor, records, facts, root_n, ++next_ctx,
                                            round_dir + "/sub_one", packets));
      if (round == 0) check_same_packets(packets, batch_packets, root_n, "one by one with root");
    }
    // Receiving with a registry root, then the bare file loop in the same
    // directories.
    if (options.runs("receive-root")) {
      const std::string dir = round_dir + "/receive";
      // The receive must come first: run_bare_replace reads the registry files it wrote in this
      // same directory.
      receive_root_time.keep(run_receive(batch_packets, ++next_ctx, received, dir, root_n));
      bare_replace_time.keep(run_bare_replace(batch_packets, root_n, dir));
    }
    // Each round's directory is removed, so the next round starts with an empty registry.
    std::filesystem::remove_all(round_dir);
  }
  std::filesystem::remove_all(temp_root);
  (void)bq_compressor_free_v1(compressor);

  double json_bytes = 0;
  for (const auto &t : json_texts) json_bytes += static_cast<double>(t.size());
  // The mean size of the plain JSON messages, printed as the reference row.
  json_bytes /= static_cast<double>(n);

  // ---- table ----
  char date[64];
  const time_t now = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
  // The result of getloadavg is ignored. If it fails, the printed load stays 0.
  double load[1] = {0};
  (void)getloadavg(load, 1);
  const std::string root_label = "first " + with_commas(static_cast<double>(root_n)) + " facts";
  printf("nucore_compare, %s\n", date);
  printf("facts: %s from %s (4 sensors each)\n", with_commas(static_cast<double>(n)).c_str(),
         source.c_str());
  printf("machine: %s, %u logical CPUs, load average %.1f at the end\n", cpu_model().c_str(),
         std::thread::hardware_concurrency(), load[0]);
  printf(
      "rates: facts per CPU-second of the measuring thread (user + system), best of %d "
      "rounds; wall-clock rates alongside\n\n",
      options.rounds);

  const double nan = std::nan("");
  // Row order matters: the ratios and targets below use rows 4, 5, 8, 9, 11 and 12 by index.
  const std::vector<Row> rows = {
      {"nucore bq_pipeline_batch_v1, 1000 per batch, no registry root", batch_bytes, batch_time, n},
      {"nucore bq_pipeline_batch_v1, 1000 per batch, registry root", batch_bytes, batch_root_time,
       n},
      {"nucore bq_compress_fact_v1 + bq_fusion_run_json_v1 per fact", batch_bytes, one_time, n},
      {"nucore bq_fusion_decompress_json_v1 per packet (receive)", nan, receive_time, n},
      {"JSON + zstd level 3, 16 KiB dictionary, per message (encode)", zstd_bytes, zstd_enc_time,
       n},
      {"JSON + zstd level 3, 16 KiB dictionary, per message (decode)", nan, zstd_dec_time, n},
      {"SenML in CBOR, libcbor streaming encoder (encode)", senml_bytes, senml_enc_time, n},
      {"SenML in CBOR, libcbor cbor_load (decode)", nan, senml_dec_time, n},
      {"nucore bq_pipeline_batch_v1, registry root, " + root_label, nan, sub_batch_root_time,
       root_n},
      {"nucore bq_fusion_run_json_v1 per fact, registry root, " + root_label, nan,
       sub_one_root_time, root_n},
      {"nucore bq_fusion_state_receive_apply_v1 per packet, FULL seeded (binary receive)", nan,
       state_time, n},
      {"nucore bq_fusion_decompress_json_v1 per packet, registry root, " + root_label, nan,
       receive_root_time, root_n},
      {"bare write to a temporary name + rename per FULL/DIFF of those packets (floor)", nan,
       bare_replace_time, root_n},
  };
  // Every row's ratio divides by these zstd rates. If zstd was not run they are 0 and the ratios
  // are not finite.
  const double zstd_rate = rows[4].rate();
  const double zstd_decode_rate = rows[5].rate();
  printf(
      "| path | bytes/fact | facts/s (CPU) | x zstd+dict encode | x zstd+dict decode | facts/s "
      "(wall) |\n");
  printf("|---|---:|---:|---:|---:|---:|\n");
  printf("| plain JSON message (reference) | %.1f | | | | |\n", json_bytes);
  for (const auto &row : rows) {
    char bytes[32] = "";
    if (!std::isnan(row.bytes_per_fact)) snprintf(bytes, sizeof bytes, "%.1f", row.bytes_per_fact);
    printf("| %s | %s | %s | %.2f | %.2f | %s |\n", row.name.c_str(), bytes,
           with_commas(row.rate()).c_str(), row.rate() / zstd_rate, row.rate() / zstd_decode_rate,
           with_commas(row.wall_rate()).c_str());
  }
  if (!options.only.empty()) return 0;  // a profiling run: the ratios would be meaningless
  printf(
      "\npackets: %s FULL, %s HEART, %s DIFF; every fact came back whole through "
      "bq_fusion_decompress_json_v1\n",
      with_commas(static_cast<double>(commands.full)).c_str(),
      with_commas(static_cast<double>(commands.heart)).c_str(),
      with_commas(static_cast<double>(commands.diff)).c_str());
  printf("zstd dictionary: %zu bytes trained on the first %zu messages\n\n",
         zstd->dictionary_size(), samples.size());

  printf("| target | measured | wanted | |\n|---|---:|---:|---|\n");
  // The batch without a root must reach at least twice the zstd encode rate.
  print_target("batch, no root / zstd+dict encode", rows[0].rate() / zstd_rate, 2.0);
  print_target("compress + fusion_run per fact / zstd+dict encode", rows[2].rate() / zstd_rate,
               1.0);
  print_target("decompress_json per packet / zstd+dict encode", rows[3].rate() / zstd_rate, 1.0);
  print_target("decompress_json per packet / zstd+dict decode", rows[3].rate() / zstd_decode_rate,
               1.0);
  // Row 11 over row 12: the receive with a registry root against the bare write-and-rename floor
  // on the same packets.
  print_target(("decompress_json with root / bare write and rename (" + root_label + ")").c_str(),
               rows[11].rate() / rows[12].rate(), 0.8);
  // Row 8 over row 9: a batch with a root against one fact per call with a root, both on the first
  // root_n facts.
  print_target(("batch with root / fusion_run per fact with root (" + root_label + ")").c_str(),
               rows[8].rate() / rows[9].rate(), 10.0);
  return 0;
}

}  // namespace
}  // namespace compare

int main(int argc, char **argv) {
  // Options are parsed first, and a bad argument ends the process before any work starts.
  return compare::run(compare::parse_options(argc, argv));
}
