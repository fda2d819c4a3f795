// Writes the seed corpora of the fuzz targets into fuzz/corpus/<name>/:
//   make_corpus <path to fuzz/corpus>
// The decompress, run and batch seeds are real requests and packets made
// by the library's own sending path, so the fuzzers start from inputs that
// reach deep into the decoders. Run it again after changing a wire format.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "brenvolquist_nucore.h"
#include "fusion/context_table.hpp"
#include "fuzz_support.hpp"
#include "known_templates.hpp"
#include "store/registry_file.hpp"

namespace {

// Builds the seed inputs of every fuzz target and writes each one as a file under g_root, in a
// subdirectory named after its target. Compressor blobs, fact records, fusion-state records and
// batch requests are laid out byte by byte by small builders here. Decompress and run seeds are
// real packets from bq_fusion_run_json_v1, so they carry the checksums and template ids that the
// library itself produces. write() also copies every name listed in kJsonSeeds into the json
// target, so JSON text is shared with the JSON reader's fuzzer.
std::filesystem::path g_root;

// Requests and files that also seed the JSON reader's target.
const std::set<std::string> kJsonSeeds = {"run/all_members",
                                          "run/array_forced",
                                          "run/escapes",
                                          "run/undecomposable",
                                          "decompress/diff_1234_24_array",
                                          "decompress/diff_secure",
                                          "decompress/bad_b64",
                                          "decompress/too_short",
                                          "registry/duplicates",
                                          "registry/array_form",
                                          "registry/saved"};

// The copy is named "<target>_<name>" under "json". Its key "json/..." is never in kJsonSeeds, so
// the recursion stops after one level. For example, "run/escapes" is written both as run/escapes
// and as json/run_escapes. Directories are created on demand, and trunc replaces the seed left by
// an earlier run.
void write(const std::string &target, const std::string &name, std::string_view bytes) {
  if (kJsonSeeds.contains(target + "/" + name)) write("json", target + "_" + name, bytes);
  const auto dir = g_root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

[[noreturn]] void die(const char *what) {
  // Exits with status 1, so a half-written corpus shows up as a failed run.
  std::fprintf(stderr, "make_corpus: %s\n", what);
  std::exit(1);
}

std::string run(const std::string &request) {
  // The buffer holds 65536 bytes. Under the count rule, a packet that does not fit gives -n and
  // ends the program here, as a 0 result does. On success the string is trimmed to the n bytes
  // that were written.
  std::string out(1 << 16, '\0');
  const int32_t n = bq_fusion_run_json_v1(request.data(), request.size(),
                                          reinterpret_cast<uint8_t *>(out.data()), out.size());
  if (n <= 0) die("run request failed");
  out.resize(static_cast<size_t>(n));
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lays out a compressor registry blob in the order bq_compressor_create_v1 reads it: scale_exp,
// the ts_to_ms byte, then the unit pairs and the state pairs, each group led by its pair count.
std::string blob(uint32_t scale_exp, uint8_t ts_to_ms, const Pairs &units, const Pairs &states) {
  std::string b;
  fuzz::put_u32(b, scale_exp);
  b += static_cast<char>(ts_to_ms);
  // Loops over the two groups, units first, so both get the same count-then-pairs encoding.
  for (const auto *pairs : {&units, &states}) {
    fuzz::put_u32(b, static_cast<uint32_t>(pairs->size()));
    for (const auto &[name, code] : *pairs) {
      fuzz::put_bytes(b, name);
      fuzz::put_bytes(b, code);
    }
  }
  return b;
}

// One sensor entry, with fields in the order the FactRecord stores them per sensor.
struct SensorFields {
  std::string id, state;
  double value;
  std::string unit;
};

// Builds a FactRecord for bq_compress_fact_v1. Doubles go out as the raw bits of their IEEE value,
// and each optional tail is either absent or a length-prefixed text.
std::string fact(const std::string &device, const std::string &state, double ts,
                 const std::vector<SensorFields> &sensors,
                 const std::optional<std::string> &geohash, const std::optional<std::string> &url,
                 const std::optional<std::string> &msg) {
  std::string f;
  fuzz::put_bytes(f, device);
  fuzz::put_bytes(f, state);
  fuzz::put_u64(f, std::bit_cast<uint64_t>(ts));
  fuzz::put_u32(f, static_cast<uint32_t>(sensors.size()));
  for (const auto &s : sensors) {
    fuzz::put_bytes(f, s.id);
    fuzz::put_bytes(f, s.state);
    fuzz::put_u64(f, std::bit_cast<uint64_t>(s.value));
    fuzz::put_bytes(f, s.unit);
  }
  for (const auto *tail : {&geohash, &url, &msg}) {
    // An empty string that is present still gets a length prefix. Only nullopt writes the
    // 0xFFFFFFFF marker, so "" and absent stay distinct.
    if (*tail) {
      fuzz::put_bytes(f, **tail);
    } else {
      fuzz::put_u32(f, 0xFFFFFFFFu);
    }
  }
  return f;
}

// Decomposes the line, overwrites one value slot and fills the signature again. This gives a line
// with the same template and one changed value.
std::string replace_value(const std::string &line, size_t slot, const std::string &value) {
  auto d = nucore::decompose_line(line);
  d->vals[slot] = value;
  return *fuzz::fill(d->sig, d->ts_text, d->vals);
}

void compressor_and_facts() {
  const Pairs units = {{"km", "K"},
                       {"\xC2\xB0"
                        "c",
                        "C"},
                       {"kW", "P"}};
  const Pairs states = {{"on", "1"}, {"ok", "O"}};
  // Scale 0 with no pairs is the smallest blob. Scale 4 in "typical" is the only scale that gives
  // values back as sent, and 18 is the largest scale accepted.
  write("compressor", "minimal", blob(0, 0, {}, {}));
  write("compressor", "typical", blob(4, 1, units, states));
  write("compressor", "folded_twice",
        blob(18, 0, {{"KM", "x"}, {"km", "y"}}, {{"\xC3\x84n", "A"}}));
  // The blob must end exactly after the state pairs, so one extra byte should be refused.
  write("compressor", "trailing_byte", blob(2, 0, units, {}) + "!");
  std::string truncated = blob(2, 0, units, states);
  // Cutting the last 3 bytes leaves the final state pair short.
  truncated.resize(truncated.size() - 3);
  write("compressor", "truncated", truncated);

  // These values probe the value path: 1500 and -0.125 are exact, 3.4999999999995 lies just under
  // a half, and NaN travels as 0.
  const std::vector<SensorFields> sensors = {{"t1", "OK", 21.5,
                                              "\xC2\xB0"
                                              "c"},
                                             {"p", "ok", 1500, "1000W/m2"},
                                             {"n", "ERR", -0.125, "nanometer"},
                                             {"u", "", 3.4999999999995, "unknown"},
                                             {"v", "OK", std::nan(""), "0.5V//"}};
  // Puts one selector byte in front of the record; the seeds use 0, 1 and 2.
  const auto f = [](uint8_t pick, const std::string &record) {
    return std::string(1, static_cast<char>(pick)) + record;
  };
  write("compress_fact", "empty_sensors", f(0, fact("dev", "ON", 1.7e9, {}, {}, {}, {})));
  write("compress_fact", "all_fields",
        f(0, fact("node7", "on", 1700000000.123, sensors, "u4pruydqqvj", "https://example.org/a",
                  "hello")));
  // Timestamp -1 becomes 0 on the wire, 1e300 leaves the 64-bit range once scaled and is clamped,
  // and the tails are present but empty.
  write("compress_fact", "raw_scale",
        f(1, fact("d", "OFF", -1, {{"x", "y", 1e300, "1.5"}, {"m", "s", -2.5, "-1000m"}}, "",
                  "https://", "")));
  write("compress_fact", "separator_codes",
        f(2, fact("a|b", "x", 1.7e12, {{"s>1", "y", 0.5, "m/s2"}}, {}, "http://x", {})));
}

void headers() {
  const std::string heart("\x7F\x01\x00\x00\x00\x07\x18\x00\x00\x00\x00\x00\x01\x00\xA6\x17", 16);
  write("parse_header", "heart", heart);
  const char diff[] =
      "\xAA\x01\x00\x00\x00\x07\x18\x00\x00\x00\x00\x00\x01\x0A\x02\x61\x62\x00\x80\xD1\xEF";
  // sizeof minus 1 drops only the literal's terminating NUL and keeps the embedded zero bytes.
  write("parse_header", "diff", std::string(diff, sizeof diff - 1));
  std::string r0 = std::string("\x3F\x00\x18\x01\x02\x03\x04\x05\x06\x00\x00\x00", 12);
  // Recomputes the checksums after the bytes were written by hand, so the header parser gets past
  // its CRC check.
  fuzz::fix_checksums(r0);
  write("parse_header", "route_0", r0);
  std::string r2 =
      std::string("\xAB\x02\x00\x00\x00\x01\x00\x00\x00\x02\x19\x00\x00\x00\x00\x00\x09zz", 20) +
      std::string(3, '\0');
  fuzz::fix_checksums(r2);
  write("parse_header", "route_2_secure", r2);
  // One byte short of the 16-byte heart header.
  write("parse_header", "incomplete", heart.substr(0, 15));
}

// Packets of the known templates, made by the sending path in a fresh
// context, wrapped in decompress requests.
void packets() {
  // Starting from empty contexts makes the first send of each known template a FULL packet. The
  // loop checks this through cmd 63 and the expected tid.
  nucore::clear_contexts_for_testing();
  auto send = [](uint32_t aid, const std::string &line) {
    // Sends run in ctx 77 and decompress requests use ctx 0, which keeps sender and receiver
    // contexts apart. Each send advances ctx 77's stored values, so the later sends are built
    // against the earlier ones.
    return run(fuzz::run_request(77, line, "", aid, ""));
  };
  auto request = [](const std::string &packet) { return fuzz::decompress_request(0, packet, ""); };
  std::map<std::pair<uint32_t, uint32_t>, std::string> lines;
  for (const auto &k : fuzz::known_templates()) {
    const std::string packet = send(k.aid, k.line);
    const auto p = fuzz::read_packet(packet);
    if (!p || p->cmd != 63 || p->tid != k.tid) die("a known template got another id");
    write("decompress", "full_" + std::to_string(k.aid) + "_" + std::to_string(k.tid),
          request(packet));
    lines[{k.aid, k.tid}] = k.line;
  }
  const std::string &l1 = lines[{1234, 24}];
  write("decompress", "heart_1234_24",
        request(send(1234,
                     replace_value(l1, 0, "OK.Cel").replace(l1.find("AYvP5Wh7"), 8, "AYvP5lLb"))));
  const std::string diff = send(1234, replace_value(l1, 1, "TVL"));
  write("decompress", "diff_1234_24", request(diff));
  write("decompress", "diff_1234_24_array", "[1,\"" + nucore::base64_std_encode(diff) + "\",null]");
  std::string secure = diff;
  // 171 is the secure DIFF code. The checksums are then recomputed, so the command byte is the
  // only change.
  secure[0] = static_cast<char>(171);
  fuzz::fix_checksums(secure);
  // ctx 1 names the same context as ctx 0, and "reg" makes the receiver keep registry files.
  write("decompress", "diff_secure", fuzz::decompress_request(1, secure, "reg"));
  write("decompress", "diff_1234_25",
        request(send(1234, replace_value(replace_value(lines[{1234, 25}], 0, "OK.%"), 9, "77"))));
  write("decompress", "heart_1234_26", request(send(1234, lines[{1234, 26}])));
  write("decompress", "diff_7_24", request(send(7, replace_value(lines[{7, 24}], 127, "zz"))));
  const std::string d0 = send(0, replace_value(lines[{0, 24}], 1, ""));
  write("decompress", "diff_0_24", request(d0));
  std::string crc_bad = d0;
  // One bit of byte 3 is flipped with no fix_checksums afterwards, unlike the secure seed.
  crc_bad[3] ^= 1;
  write("decompress", "crc_mismatch", request(crc_bad));
  // "AAAA" decodes to only 3 bytes.
  write("decompress", "too_short", R"({"ctx_id":3,"packet_b64":"AAAA"})");
  // '-' and '_' are outside the standard Base64 alphabet.
  write("decompress", "bad_b64", R"({"packet_b64":"PwEA-_","registry_root":null})");

  // Run requests.
  write("run", "only_raw_input", R"({"raw_input":"9;N.S.AAAAAAAB|t>OK.C:1"})");
  write("run", "all_members",
        "{\"ctx_id\":12,\"raw_input\":" +
            fuzz::json_string(
                "node7.ON.AYvP5Wh7|t1>OK.Cel:TVK|h1>OK.%:-8sc|&gh|#ZXhhbXBsZS5vcmc|@aGVsbG8") +
            ",\"strategy\":\"\",\"src_aid\":1234,\"registry_root\":\"reg\",\"note\":[1,{\"x\":null}"
            "]}");
  // Array form, with the strategy in mixed case; ASCII case is ignored when the strategy is
  // matched.
  write("run", "array_forced", R"([0," 12 ;a.b.AYvP5Wh7|x>y:z||w>:","Full_Packet",null,null])");
  write("run", "wide", "{\"raw_input\":" + fuzz::json_string("7;" + fuzz::wide_line()) + "}");
  write(
      "run", "escapes",
      R"({"raw_input":"\u00e9.\u0001.AYvP5Wh7|s>a:b:c|s>>a:\ud83d\ude00|{TS}","src_aid":4294967295})");
  // With no '|' this is not a compact line, so it should be answered with
  // BQ_ERR_AUTO_DECOMPOSE_FAILED.
  write("run", "undecomposable", R"({"raw_input":"N.S.AAAAAAAB","strategy":"full"})");
}

void states() {
  // Holds the signature and values of every known template, keyed by address and then by template
  // id.
  auto known = std::map<uint32_t, std::map<uint32_t, fuzz::SenderModel::Template>>();
  for (const auto &k : fuzz::known_templates()) {
    const auto d = nucore::decompose_line(k.line);
    known[k.aid][k.tid] = {d->sig, d->vals};
  }
  write("fusion_state", "seed_1234", "\x00" + fuzz::seed_record(1234, known[1234]));
  write("fusion_state", "seed_empty", std::string("\x80", 1) + fuzz::seed_record(9, {}));
  const auto &t = known[1234][24];
  write("fusion_state", "apply_line", "\x01" + fuzz::apply_record(1234, false, t.sig, t.vals));
  write("fusion_state", "apply_forced", "\x81" + fuzz::apply_record(5, true, "a.{TS}||", {}));
  // Found by the fuzzer: one template id twice, with another signature.
  std::string twice;
  // Hand-built seed record: address 9 and a count of 2, then tid 5 twice with different signatures
  // and no values.
  fuzz::put_u32(twice, 9);
  fuzz::put_u32(twice, 2);
  for (const char *sig : {"a.{TS}||", "b.{TS}||"}) {
    fuzz::put_u32(twice, 5);
    fuzz::put_bytes(twice, sig);
    fuzz::put_u32(twice, 0);
  }
  write("fusion_state", "seed_same_id_twice", std::string(1, '\0') + twice);
  write("fusion_state", "receive_heart",
        "\x02" + fuzz::receive_record(1234, 127, 24, "AYvP5lLb", ""));
  write("fusion_state", "receive_diff",
        std::string("\x82", 1) + fuzz::receive_record(1234, 170, 24, "AYvP5lLb",
                                                      std::string("\x0A\x02"
                                                                  "ab\x00",
                                                                  5)));
}

void batches() {
  // One batch item: u32 src_aid, a force_full byte, then the length-prefixed FactRecord.
  auto item = [](uint32_t aid, bool force, const std::string &record) {
    std::string out;
    fuzz::put_u32(out, aid);
    out += static_cast<char>(force ? 1 : 0);
    fuzz::put_bytes(out, record);
    return out;
  };
  auto header = [](uint32_t count, const std::string &root) {
    std::string out;
    fuzz::put_u64(out, 2);  // the harness's live compressor
    // ctx_id 9 for every batch seed.
    fuzz::put_u64(out, 9);
    fuzz::put_u32(out, count);
    fuzz::put_bytes(out, root);
    return out;
  };
  const std::vector<SensorFields> two = {{"t1", "OK", 21.5,
                                          "\xC2\xB0"
                                          "c"},
                                         {"h1", "OK", -3.25, "%"}};
  const std::vector<SensorFields> changed = {{"t1", "OK", 21.5,
                                              "\xC2\xB0"
                                              "c"},
                                             {"h1", "OK", -3.5, "%"}};
  const std::string a = fact("node7", "on", 1.7e9, two, {}, {}, {});
  const std::string b = fact("node7", "on", 1.7e9 + 60, two, {}, {}, {});
  // b repeats a 60 s later. c changes one value and adds a geohash and a message, and the fourth
  // item forces a FULL for a.
  const std::string c = fact("node7", "on", 1.7e9 + 120, changed, "gh", {}, "m");
  write("batch", "full_heart_diff_forced",
        header(4, "") + item(42, false, a) + item(42, false, b) + item(42, false, c) +
            item(42, true, a));
  // The second item's record "bad" is no valid FactRecord.
  write("batch", "with_root", header(2, "reg") + item(7, false, c) + item(8, false, "bad"));
  // Five items are announced but fewer follow. The 12 bytes of the second item keep its 9-byte
  // head and only 3 record bytes.
  write("batch", "truncated", header(5, "") + item(1, false, a) + item(2, false, b).substr(0, 12));
  write("batch", "empty", header(0, ""));
}

void registry_files() {
  nucore::DeviceTemplates rec;
  for (const auto &k : fuzz::known_templates()) {
    if (k.aid != 1234) continue;
    const auto d = nucore::decompose_line(k.line);
    // Gathers every template of address 1234 into one device record.
    rec.set_sig(k.tid, d->sig).vals = d->vals;
  }
  // Stores two bytes, 0x00 and 0xFF, in value slot 1 of template 24; 0xFF can never appear in
  // valid UTF-8.
  rec.find(24)->vals.value().set(1, std::string_view("\x00\xFF", 2));
  write("registry", "saved", nucore::registry_serialize(1234, rec));
  write("registry", "array_form", R"(["7",{"024":["a\u0001",["YQ==","!!"]],"+30":["b"]}])");
  write(
      "registry", "duplicates",
      R"({"templates":{"30":{"sig":"s"},"24":{"sig":"s","last_vals_bin":["eA=="]},"024":{"sig":"t\u0001"}},"x":[1e999,{"y":null}]})");
  write("registry", "undecodable_values_no_placeholder",
        R"(["7",{"024":["a\u8001",["@Q==","!!"]],"+30":["b"]}])");
  write("registry", "edge_ids",
        R"({"aid":"7","templates":{"4294967295":{"sig":"m"},"5":{"sig":"f","last_vals_bin":[]}}})");
}

void stateful() {
  // A fixed seed writes the same bytes on every run.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 6; ++i) {
    // Sizes grow from 256 to 1536 bytes in steps of 256.
    std::string bytes(static_cast<size_t>(256 + 256 * i), '\0');
    // Only the low 8 bits of each 32-bit draw are kept.
    for (char &c : bytes) c = static_cast<char>(rng());
    write("stateful", "random_" + std::to_string(i), bytes);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Exactly one argument, the corpus root, is accepted.
  if (argc != 2) die("usage: make_corpus <fuzz/corpus directory>");
  g_root = argv[1];
  compressor_and_facts();
  headers();
  packets();
  states();
  batches();
  registry_files();
  stateful();
  return 0;
}
