/*
 * Runs the exported packet receiver end to end: a request in object form or as a [ctx_id,
 * packet_b64, root] array is read, the base64 packet is decoded, its header and CRC-16 are
 * checked, and the packet is applied to the numbered context, giving a fact object with the header
 * under "__packet_meta__". The helpers build framed packets (frame), wrap them in requests
 * (request, packet_answer) and call the export through decompress, which turns a count of zero or
 * less into "<n>" text. snapshot reads a context's device records under its lock, so a test can
 * compare state before and after. Contexts live for the whole process, so most tests use ctx_ids
 * of their own and do not see each other's state.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>
#include <variant>
#include "common/same_bytes.hpp"
#include "common/siphash.hpp"
#include "common/utf8.hpp"
#include "compress/registry_blob.hpp"
#include "compress_records.hpp"
#include "fact_object.hpp"
#include "fusion/receive_packet.hpp"
#include "json/json_writer.hpp"
#include "line/compact_line.hpp"
#include "line/decompose.hpp"
#include "line/fact_json.hpp"
#include "request/run_request.hpp"
#include "request/thread_caches.hpp"
#include "request_fields.hpp"

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "brenvolquist_nucore.h"
#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/crc.hpp"
#include "frame/packet.hpp"
#include "framed_packet.hpp"
#include "fusion/context_table.hpp"
#include "request/decompress_request.hpp"
#include "store/registry_file.hpp"
#include "temp_dir.hpp"

namespace nucore {
namespace {

using namespace std::string_literals;
using testing_support::JsonObject;
using testing_support::line_to_fact_json;

// A FULL and a HEART packet from source 1234 with template 24, kept as text. Their answers follow:
// the HEART rebuilds the FULL's fact with its own timestamp, so it answers only in a context that
// has already taken the FULL.
const std::string kFullB64 = "PwEAAATSGAGLz+Voe25vZGU3Lk9OLkFZdlA1V2g3fHQxPk9LLkNlbDpUVkt82nVq";
const std::string kHeartB64 = "fwEAAATSGAGLz+ZS2wBf6A==";
// Members are in byte order of their keys, which puts "__packet_meta__" first because '_' sorts
// before every lowercase letter. The answer is 226 bytes long; the count tests rely on that size.
const std::string kFullAnswer =
    R"({"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,)"
    R"("source_aid":1234,"tid":24,"timestamp_raw":1700000000123},"id":"node7","s":"ON",)"
    R"("s1_id":"t1","s1_s":"OK","s1_u":"Cel","s1_v":21.5,"t_raw":1700000000123})";
// Only cmd, base_cmd and the two timestamps differ from the FULL's answer; the timestamp is 60000
// higher.
const std::string kHeartAnswer =
    R"({"__packet_meta__":{"base_cmd":127,"cmd":127,"crc16_ok":true,"secure":false,)"
    R"("source_aid":1234,"tid":24,"timestamp_raw":1700000060123},"id":"node7","s":"ON",)"
    R"("s1_id":"t1","s1_s":"OK","s1_u":"Cel","s1_v":21.5,"t_raw":1700000060123})";

// A packet with any route: cmd, r, r addresses (the last is the source), tid,
// 48-bit timestamp, body, CRC-8, CRC-16.
std::string frame(uint8_t cmd, std::vector<uint32_t> route, uint8_t tid, uint64_t ts,
                  std::string_view body) {
  // The bytes come from the shared test framer, so every test here frames packets the same way.
  return testing_support::framed_packet(cmd, route, tid, ts, body);
}

// With a single address, that address is also the last one and so becomes the source_aid.
std::string frame(uint8_t cmd, uint32_t aid, uint8_t tid, uint64_t ts, std::string_view body) {
  return frame(cmd, std::vector<uint32_t>{aid}, tid, ts, body);
}

// The members come in the order ctx_id, packet_b64, registry_root, which is the order the compact
// reader takes. The packet text goes in unescaped, so a caller can pass escapes, quotes or broken
// text on purpose.
std::string request(uint64_t ctx_id, std::string_view packet_b64, std::string_view root = "") {
  std::string req = R"({"ctx_id":)" + std::to_string(ctx_id) + R"(,"packet_b64":")";
  req += packet_b64;
  req += '"';
  if (!root.empty()) req += R"(,"registry_root":")" + std::string(root) + '"';
  req += '}';
  return req;
}

// The answer through the export, checking the count rule on the way.
std::string decompress(std::string_view req) {
  // 4096 bytes holds every answer these tests expect; an answer that does not fit comes back as a
  // negative size and shows as "<-n>".
  std::string out(4096, '\0');
  const int32_t n = bq_fusion_decompress_json_v1(req.data(), req.size(), out.data(), out.size());
  // Zero (an empty request or an unusable context) and negative sizes become "<n>", so a test can
  // compare them as text.
  if (n <= 0) return "<" + std::to_string(n) + ">";
  out.resize(static_cast<size_t>(n));
  return out;
}

// Takes raw packet bytes and encodes them with the standard base64 alphabet, with padding.
std::string packet_answer(uint64_t ctx_id, std::string_view packet, std::string_view root = "") {
  return decompress(request(ctx_id, base64_std_encode(packet), root));
}

// The expected meta text, with its members in the same sorted order the receiver writes them.
std::string meta(uint8_t cmd, uint8_t base, bool crc_ok, bool secure, uint32_t aid, uint32_t tid,
                 uint64_t ts) {
  return R"({"base_cmd":)" + std::to_string(base) + R"(,"cmd":)" + std::to_string(cmd) +
         R"(,"crc16_ok":)" + (crc_ok ? "true" : "false") + R"(,"secure":)" +
         (secure ? "true" : "false") + R"(,"source_aid":)" + std::to_string(aid) + R"(,"tid":)" +
         std::to_string(tid) + R"(,"timestamp_raw":)" + std::to_string(ts) + "}";
}

// On a CRC-16 mismatch the answer carries the header's meta and the error but no fact members.
std::string crc_mismatch(const std::string &meta_text) {
  return R"({"__packet_meta__":)" + meta_text + R"(,"error":"CRC16 mismatch"})";
}

// The device records of a context, compared field by field.
struct DeviceSnapshot {
  // Template id to signature, for every template of the device.
  std::map<uint32_t, std::string> sigs;
  // Value lists, only for templates that hold values.
  std::map<uint32_t, ValueList> vals;
  // Signature to template id, only for templates marked as named.
  std::map<std::string, uint32_t> tids;
  // The id the device will give its next template; a change to it shows a template was added or
  // loaded.
  uint32_t next_tid;
  // The defaulted comparison covers all four members, so one changed template, value or id makes
  // two snapshots differ.
  bool operator==(const DeviceSnapshot &) const = default;
};
// context_for creates a context that is not in the table yet, so a snapshot of an unknown ctx_id
// adds an empty context.
std::map<uint32_t, DeviceSnapshot> snapshot(uint64_t ctx_id) {
  const auto ctx = context_for(ctx_id, thread_context_cache());
  // The devices are read while the context's lock is held, the same lock the tests below take
  // before they touch a context's records.
  GuardedMutex::Hold hold(ctx->lock);
  std::map<uint32_t, DeviceSnapshot> out;
  for (const auto &[aid, dev] : ctx->devices) {
    DeviceSnapshot &s = out[aid];
    // Each template is recorded under its tid, so two contexts that hold the same templates under
    // different ids compare unequal.
    for (const Template &t : dev.all()) {
      s.sigs.emplace(t.tid, t.sig);
      if (t.vals) s.vals.emplace(t.tid, t.vals->to_list());
      if (t.named) s.tids.emplace(t.sig, t.tid);
    }
    s.next_tid = dev.next_tid;
  }
  return out;
}

// The directory lives as long as this object, which keeps registry files of one test away from
// another.
class TempDir {
 public:
  [[nodiscard]] std::string str() const { return made_.path(); }

 private:
  testing_support::TempDir made_{"nucore_recv_"};
};

TEST(DecompressRequest, ReadsObjectAndArrayForms) {
  const struct {
    std::string json;
    uint64_t ctx_id;
    const char *packet;
    const char *root;
  } cases[] = {
      {R"({"packet_b64":"AAAA"})", 0, "AAAA", ""},
      {R"({"ctx_id":5,"packet_b64":"x","registry_root":"r","note":[1,{"a":null}],"ctx":"y"})", 5,
       "x", "r"},
      {R"({"registry_root":null,"packet_b64":""})", 0, "", ""},
      {R"({"registry_root":"","packet_b64":"","ctx_id":18446744073709551615})",
       18446744073709551615u, "", ""},
      {" \t\r\n{ \"packet_b64\" : \"a\\/b\" } \n", 0, "a/b", ""},
      {R"({"ctx\u005fid":3,"packet_b64":"p"})", 3, "p", ""},
      {R"([7,"AAAA"])", 7, "AAAA", ""},
      {R"([7,"AAAA","dir"])", 7, "AAAA", "dir"},
      {R"([7,"AAAA",null] )", 7, "AAAA", ""},
      {R"({"ctx_id":-0,"packet_b64":""})", 0, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    // The reader is called directly, apart from the export, so its fields can be checked one by
    // one.
    const auto req = nucore::testing_support::read_decompress_fields(c.json);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->ctx_id, c.ctx_id);
    EXPECT_EQ(req->packet_b64, c.packet);
    EXPECT_EQ(req->registry_root, c.root);
  }
}

TEST(DecompressRequest, RefusesInvalidRequests) {
  // The object adds one level, so 127 brackets make 128 levels of nesting and are refused, while
  // 126 brackets make 127 levels and are read.
  std::string deep =
      R"({"packet_b64":"","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  std::string deep_ok =
      R"({"packet_b64":"","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  ASSERT_TRUE(nucore::testing_support::read_decompress_fields(deep_ok).has_value());
  // Refused: empty forms, arrays of the wrong length or element types, any repeated member, a
  // ctx_id that is negative, fractional, in exponent form, quoted, null or above 2^64-1, a
  // packet_b64 that is not a string, a root that is neither string nor null, text after the value,
  // an unclosed object, a trailing comma, a misspelled literal, a bad UTF-8 byte and a raw control
  // character.
  const std::string cases[] = {
      "{}",
      "[]",
      "[1]",
      R"([1,"a",null,null])",
      R"([null,"a"])",
      R"(["a"])",
      R"({"packet_b64":"a","packet_b64":"a"})",
      R"({"ctx_id":1,"ctx_id":1,"packet_b64":""})",
      R"({"registry_root":null,"registry_root":null,"packet_b64":""})",
      R"({"ctx_id":-1,"packet_b64":""})",
      R"({"ctx_id":1.0,"packet_b64":""})",
      R"({"ctx_id":1e2,"packet_b64":""})",
      R"({"ctx_id":"1","packet_b64":""})",
      R"({"ctx_id":null,"packet_b64":""})",
      R"({"ctx_id":18446744073709551616,"packet_b64":""})",
      R"({"packet_b64":null})",
      R"({"packet_b64":5})",
      R"({"packet_b64":["AAAA"]})",
      R"({"packet_b64":"","registry_root":5})",
      R"({"packet_b64":"","registry_root":false})",
      R"({"packet_b64":""}x)",
      R"({"packet_b64":""}{})",
      R"({"packet_b64":"")",
      R"({"packet_b64":"",})",
      R"({"x":tru,"packet_b64":""})",
      "{\"x\":\"\xff\",\"packet_b64\":\"\"}",
      "{\"packet_b64\":\"a\x01\"}",
      R"("packet_b64")",
      "5",
      "null",
      "",
      " ",
      deep,
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(nucore::testing_support::read_decompress_fields(c).has_value());
    // An empty request is kept from the export, which answers 0 for a zero length rather than the
    // invalid_json text (see the count test).
    if (!c.empty()) {
      EXPECT_EQ(decompress(c), R"({"error":"invalid_json"})");
    }
  }
}

TEST(DecompressRequest, WorkedFullAndHeartPackets) {
  // The 226 bytes are what the count test expects when it asks for the size alone.
  EXPECT_EQ(kFullAnswer.size(), 226u);
  EXPECT_EQ(decompress(R"({"ctx_id":0,"packet_b64":")" + kFullB64 + R"("})"), kFullAnswer);
  // ctx_id 1 names the same context as 0.
  EXPECT_EQ(decompress(R"({"ctx_id":1,"packet_b64":")" + kHeartB64 + R"("})"), kHeartAnswer);
  // The array form reaches the same context; asking for the HEART a second time gives the same
  // answer, so a HEART leaves the stored values as they were.
  EXPECT_EQ(decompress(R"([0,")" + kHeartB64 + R"("])"), kHeartAnswer);
  // Context 7000 has never taken a FULL, so it has no template for the HEART to rebuild from.
  EXPECT_EQ(decompress(request(7000, kHeartB64)), R"({"error":"fusion_receive_apply_failed"})");
}

// The compact form is read on a path of its own; the same packet text in a
// form only the general reader takes (members in another order) must get the
// same answer, each in a context of its own that has seen the same FULL.
TEST(DecompressRequest, CompactFormAnswersAsTheGeneralForm) {
  // The same line and DIFF body come back in the later tests; in the two-value form used there,
  // this DIFF changes only the first value.
  const std::string line = "dev.ON.AAAAAAAB|t1>OK.C:1|h1>OK.P:2|";
  const std::string full = base64_std_encode(frame(63, 5, 24, 1, line));
  const std::string diff = base64_std_encode(frame(170, 5, 24, 2, "\x02\x01z"s));
  // Well-formed and broken texts alike: both readers must agree on the error as much as on the
  // answer.
  std::vector<std::string> texts = {
      "",
      full,
      diff,
      kHeartB64,
      kHeartB64.substr(0, kHeartB64.size() - 2),  // no padding
      kHeartB64.substr(0, kHeartB64.size() - 1),  // half the padding
      kHeartB64 + "=",
      kHeartB64 + "AAAA",
      "fwEAAATSGAGLz+ZS2wBf6B==",  // bits left in the last character
      "fwEAAATSGAGLz+ZS2wBf6A=\\u003d",
      "\\u0066wEAAATSGAGLz+ZS2wBf6A==",
      diff.substr(0, 16) + "\\/" + diff.substr(18),
      std::string(700, 'A'),  // beyond the stack's packet
  };
  // A packet with '/' in its text, sent with the '/' escaped.
  for (uint64_t ts = 1;; ++ts) {
    const std::string b64 = base64_std_encode(frame(170, 5, 24, ts, "\x02\x01z"s));
    const size_t slash = b64.find('/');
    if (slash == std::string::npos) continue;
    // The backslash goes just before the '/', which leaves the text the same once the escape is
    // read.
    texts.push_back(b64.substr(0, slash) + "\\" + b64.substr(slash));
    break;
  }
  // One character out of place at each position of a DIFF's text.
  for (const char bad : {'-', '_', '=', ' ', '.', '"', '\x7f', '\x01'}) {
    for (size_t at = 0; at < diff.size(); ++at) {
      std::string t = diff;
      t[at] = bad;
      texts.push_back(t);
    }
  }
  // A two-byte UTF-8 character takes the place of two base64 characters, so the text keeps its
  // length.
  texts.push_back(diff.substr(0, 5) + "\xc3\xa9" + diff.substr(7));
  std::mt19937 rng(15);
  // Random bytes of each length from 0 to 100, mostly not valid packets, which tries the error
  // answers at every padding length.
  for (size_t length = 0; length <= 100; ++length) {
    std::string bytes(length, '\0');
    for (char &c : bytes) c = static_cast<char>(rng());
    texts.push_back(base64_std_encode(bytes));
  }
  // Each case gets two new ids, so no case finds the state of another.
  uint64_t ctx = 40000;  // two contexts a case, 40000 up
  // The compact answer, after checking it against the general one.
  const auto same_answers = [&](const std::string &b64) {
    // Both contexts first take the same FULL, so the DIFF and HEART texts have a template to apply
    // to.
    const uint64_t compact = ctx++, general = ctx++;
    EXPECT_EQ(packet_answer(compact, frame(63, 5, 24, 1, line)),
              packet_answer(general, frame(63, 5, 24, 1, line)));
    const std::string answer = decompress(request(compact, b64));
    // The same members with packet_b64 first, an order only the general reader takes.
    EXPECT_EQ(answer, decompress(R"({"packet_b64":")" + b64 + R"(","ctx_id":)" +
                                 std::to_string(general) + "}"));
    // The state after the call must match as well, not only the answer text.
    EXPECT_EQ(snapshot(compact), snapshot(general));
    return answer;
  };
  for (const auto &b64 : texts) {
    SCOPED_TRACE(b64);
    (void)same_answers(b64);
  }
  // FULL packets of many lengths whose answers show every byte: the
  // device's name and the reading.
  for (size_t length = 1; length <= 80; ++length) {
    // Names of 1 to 80 random letters give packet texts of many lengths; finding the whole name in
    // the answer shows that each byte was decoded.
    std::string name(length, 'a');
    for (char &c : name) c = static_cast<char>('a' + rng() % 26);
    const std::string reading = std::to_string(rng() % 100000);
    const std::string b64 =
        base64_std_encode(frame(63, 5, 24, length, name + ".ON.AAAAAAAB|t1>OK.C:" + reading + "|"));
    SCOPED_TRACE(b64);
    const std::string answer = same_answers(b64);
    EXPECT_NE(answer.find(R"("id":")" + name + '"'), std::string::npos) << answer;
  }
  // Text around the compact form.
  EXPECT_EQ(decompress(request(7100, kHeartB64) + " "),
            R"({"error":"fusion_receive_apply_failed"})");
  EXPECT_EQ(decompress(request(7100, kHeartB64) + "x"), R"({"error":"invalid_json"})");
  EXPECT_EQ(decompress(request(7100, kHeartB64) + "}"), R"({"error":"invalid_json"})");
  EXPECT_EQ(decompress(R"({"ctx_id":7100,"packet_b64":")" + kHeartB64),
            R"({"error":"invalid_json"})");
  EXPECT_EQ(decompress(R"({"ctx_id":7100,"packet_b64":")" + kHeartB64 + "\""),
            R"({"error":"invalid_json"})");
  EXPECT_EQ(decompress(R"({"ctx_id":7100,"packet_b64":")" + kHeartB64.substr(0, 20)),
            R"({"error":"invalid_json"})");
}

// The export returns the answer's length when it fits, the negative of the length needed when it
// does not, and 0 for a null or empty request.
TEST(DecompressRequest, CountRule) {
  const std::string invalid = "{}";
  char buf[64];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(bq_fusion_decompress_json_v1(nullptr, 5, buf, sizeof buf), 0);
  EXPECT_EQ(bq_fusion_decompress_json_v1(invalid.data(), 0, buf, sizeof buf), 0);
  // {"error":"invalid_json"} is 24 bytes: with room for 23 the call returns -24, and a null output
  // gives the same count.
  EXPECT_EQ(bq_fusion_decompress_json_v1(invalid.data(), invalid.size(), buf, 23), -24);
  EXPECT_EQ(bq_fusion_decompress_json_v1(invalid.data(), invalid.size(), nullptr, 100), -24);
  // A call that returns a negative count leaves the buffer as it was.
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(bq_fusion_decompress_json_v1(invalid.data(), invalid.size(), buf, 24), 24);
  // The answer is written without a terminating zero: the byte after the 24 written ones is still
  // '#'.
  EXPECT_EQ(std::string(buf, 25), R"({"error":"invalid_json"}#)");

  // The work happens even when only the size is asked for.
  const std::string full = request(7001, kFullB64);
  const std::string heart = request(7001, kHeartB64);
  // The FULL is stored even though its answer was not written, which is why the HEART later in
  // this test answers from context 7001.
  EXPECT_EQ(bq_fusion_decompress_json_v1(full.data(), full.size(), nullptr, 0), -226);
  std::string out(226, '#');
  // 225 bytes is one too few for the HEART answer.
  EXPECT_EQ(bq_fusion_decompress_json_v1(heart.data(), heart.size(), out.data(), 225),
            -static_cast<int32_t>(kHeartAnswer.size()));
  EXPECT_EQ(out, std::string(226, '#'));
  // The short-buffer call did not disturb the context: the HEART still answers in full.
  EXPECT_EQ(decompress(heart), kHeartAnswer);

  // An answer that just fits, and one written over its own request: the
  // request is read whole before the answer is written.
  const size_t n = kHeartAnswer.size();
  // The answer fills the buffer exactly and leaves the byte after it alone.
  out.assign(n + 1, '#');
  EXPECT_EQ(bq_fusion_decompress_json_v1(heart.data(), heart.size(), out.data(), n),
            static_cast<int32_t>(n));
  EXPECT_EQ(out, kHeartAnswer + "#");
  // The request's bytes sit at the start of the same buffer the answer goes to; the buffer is
  // padded to the answer's size.
  out.assign(heart);
  out.resize(n, '#');
  EXPECT_EQ(bq_fusion_decompress_json_v1(out.data(), heart.size(), out.data(), out.size()),
            static_cast<int32_t>(n));
  EXPECT_EQ(out, kHeartAnswer);
}

// The cases run in the order the receiver checks: request JSON, base64 text, packet length, header
// length, CRC-16, command, and last applying to the context.
TEST(DecompressRequest, FixedErrorsInOrder) {
  const std::string full = base64_std_decode(kFullB64).value();
  std::string bad_crc_cmd5 = frame(5, 1, 24, 1, "");
  // Byte 8 is the second of the six timestamp bytes, so flipping its low bit turns timestamp 1
  // into 2^32 + 1, as the expected meta shows. The CRC error wins over the unknown command 5, so
  // the CRC-16 is checked before the command.
  bad_crc_cmd5[8] ^= 1;  // a timestamp byte
  const struct {
    const char *what;
    std::string req;
    std::string answer;
  } cases[] = {
      {"invalid request", R"({"packet_b64":"AAAA","packet_b64":"!"})",
       R"({"error":"invalid_json"})"},
      {"missing padding", request(7100, "fwEAAATSGAGLz+ZS2wBf6A="),
       R"({"error":"invalid_packet_b64"})"},
      {"url-safe alphabet",
       request(7100, "PwEAAATSGAGLz-Voe25vZGU3Lk9OLkFZdlA1V2g3fHQxPk9LLkNlbDpUVkt82nVq"),
       R"({"error":"invalid_packet_b64"})"},
      {"white space", request(7100, "fwEAAATS GAGLz+ZS2wBf6A=="),
       R"({"error":"invalid_packet_b64"})"},
      {"line break", request(7100, "fwEAAATS\\nGAGLz+ZS2wBf6A=="),
       R"({"error":"invalid_packet_b64"})"},
      {"unused bits", request(7100, "AB=="), R"({"error":"invalid_packet_b64"})"},
      {"padding inside", request(7100, "AA==AAAA"), R"({"error":"invalid_packet_b64"})"},
      {"empty packet", request(7100, ""), R"({"error":"Packet too short"})"},
      {"three bytes", request(7100, "AAAA"), R"({"error":"Packet too short"})"},
      {"four bytes", request(7100, base64_std_encode("\x3f\x00\x00\x00"s)),
       R"({"error":"Packet too short"})"},
      {"r = 1, 15 bytes", request(7100, base64_std_encode(full.substr(0, 15))),
       R"({"error":"Incomplete Binary Header"})"},
      {"r = 0, 11 bytes", request(7100, base64_std_encode(frame(63, {}, 24, 1, "").substr(0, 11))),
       R"({"error":"Incomplete Binary Header"})"},
      {"r = 2, 19 bytes",
       request(7100, base64_std_encode(frame(63, {1, 2}, 24, 1, "").substr(0, 19))),
       R"({"error":"Incomplete Binary Header"})"},
      {"r = 255", request(7100, base64_std_encode("\x3f\xff" + std::string(1000, 'x'))),
       R"({"error":"Incomplete Binary Header"})"},
      {"bad CRC before command", request(7100, base64_std_encode(bad_crc_cmd5)),
       crc_mismatch(meta(5, 5, false, false, 1, 24, 1ull << 32 | 1))},
      {"unknown command", request(7100, base64_std_encode(frame(5, 1, 24, 1, ""))),
       R"({"error":"unknown_command"})"},
      {"plain command 0", request(7100, base64_std_encode(frame(0, 1, 24, 1, "x"))),
       R"({"error":"unknown_command"})"},
      {"HEART without template", request(7100, base64_std_encode(frame(127, 1, 24, 1, ""))),
       R"({"error":"fusion_receive_apply_failed"})"},
      {"DIFF without template", request(7100, base64_std_encode(frame(170, 1, 24, 1, "\x00"s))),
       R"({"error":"fusion_receive_apply_failed"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decompress(c.req), c.answer);
  }
}

TEST(DecompressRequest, CrcMismatchDecodesNothing) {
  const std::string full = base64_std_decode(kFullB64).value();
  const size_t contexts = context_count_for_testing();
  // The loop stops before the last two bytes, which hold the CRC-16 itself.
  for (size_t i = 0; i + 2 < full.size(); ++i) {
    SCOPED_TRACE(i);
    std::string bad = full;
    bad[i] ^= 0x01;  // byte 1 becomes route count 0, which still fits
    const std::string answer = packet_answer(7200, bad);
    EXPECT_TRUE(answer.starts_with(R"({"__packet_meta__":{"base_cmd":)")) << answer;
    EXPECT_NE(answer.find(R"("crc16_ok":false)"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with(R"(},"error":"CRC16 mismatch"})")) << answer;
  }
  // Not even the context is looked up.
  EXPECT_EQ(context_count_for_testing(), contexts);
  std::string bad_body = full;
  // A byte flipped in the body leaves the header intact, so the meta is that of the good packet
  // with only crc16_ok false.
  bad_body[20] ^= 1;
  EXPECT_EQ(packet_answer(7200, bad_body),
            crc_mismatch(meta(63, 63, false, false, 1234, 24, 1700000000123)));
  std::string bad_crc8 = full;
  // The CRC-8 is the third byte from the end; the CRC-16 covers it, so flipping it fails the
  // CRC-16.
  bad_crc8[full.size() - 3] ^= 1;
  EXPECT_EQ(packet_answer(7200, bad_crc8),
            crc_mismatch(meta(63, 63, false, false, 1234, 24, 1700000000123)));
  std::string secure_diff = full;
  // Command 171 is read as secure, with base command 170, even though the CRC then fails.
  secure_diff[0] = static_cast<char>(171);
  EXPECT_EQ(packet_answer(7200, secure_diff),
            crc_mismatch(meta(171, 170, false, true, 1234, 24, 1700000000123)));
  // A wrong CRC-8 under a matching CRC-16 passes.
  const std::string line = "n.S.AAAAAAAB|t>OK.C:1|";
  std::string wrong_crc8 = frame(63, 3, 24, 1, line);
  wrong_crc8[wrong_crc8.size() - 3] ^= 1;
  // The CRC-16 is worked out again over every byte before it, the changed CRC-8 included, and
  // stored high byte first, so only the CRC-8 is wrong.
  const uint16_t crc =
      packet_crc16({reinterpret_cast<const uint8_t *>(wrong_crc8.data()), wrong_crc8.size() - 2});
  wrong_crc8[wrong_crc8.size() - 2] = static_cast<char>(crc >> 8);
  wrong_crc8[wrong_crc8.size() - 1] = static_cast<char>(crc);
  EXPECT_EQ(packet_answer(7201, wrong_crc8),
            R"({"__packet_meta__":)" + meta(63, 63, true, false, 3, 24, 1) +
                R"(,"id":"n","s":"S","s1_id":"t","s1_s":"OK","s1_u":"C","s1_v":0.0001,"t_raw":1})");
  // Only context 7201, from the passing packet, was added.
  EXPECT_EQ(context_count_for_testing(), contexts + 1);
}

TEST(DecompressRequest, SecureVariantsDecodeLikePlainCodes) {
  const std::string line = "dev.ON.AAAAAAAB|t1>OK.C:1|h1>OK.P:2|";
  const std::string tail = R"(,"id":"dev","s":"ON","s1_id":"t1","s1_s":"OK","s1_u":"C",)";
  // Each secure code is one above its plain code (64, 128, 171 over 63, 127, 170); meta shows both
  // codes and secure true, while the fact decodes as for the plain code.
  EXPECT_EQ(packet_answer(7300, frame(64, 9, 30, 1, line)),
            R"({"__packet_meta__":)" + meta(64, 63, true, true, 9, 30, 1) + tail +
                R"("s1_v":0.0001,"s2_id":"h1","s2_s":"OK","s2_u":"P","s2_v":0.0002,"t_raw":1})");
  EXPECT_EQ(packet_answer(7300, frame(128, 9, 30, 2, "")),
            R"({"__packet_meta__":)" + meta(128, 127, true, true, 9, 30, 2) + tail +
                R"("s1_v":0.0001,"s2_id":"h1","s2_s":"OK","s2_u":"P","s2_v":0.0002,"t_raw":2})");
  // This DIFF changes both values, to 0.0035 and 0.0061.
  EXPECT_EQ(packet_answer(7300, frame(171, 9, 30, 3, "\x0a\x01z\x01Z"s)),
            R"({"__packet_meta__":)" + meta(171, 170, true, true, 9, 30, 3) + tail +
                R"("s1_v":0.0035,"s2_id":"h1","s2_s":"OK","s2_u":"P","s2_v":0.0061,"t_raw":3})");
  // The stored values moved on: a HEART gives the DIFF's values.
  EXPECT_NE(packet_answer(7300, frame(127, 9, 30, 4, "")).find(R"("s2_v":0.0061)"),
            std::string::npos);
}

TEST(DecompressRequest, RouteCountsAndAddressPrefix) {
  const std::string line = "node7.ON.AYvP5Wh7|t1>OK.Cel:TVK|";
  const std::string fact =
      R"(,"id":"node7","s":"ON","s1_id":"t1","s1_s":"OK","s1_u":"Cel","s1_v":21.5,"t_raw":1700000000123})";
  // With an empty route the source_aid is 0.
  EXPECT_EQ(packet_answer(7400, frame(63, {}, 24, 1700000000123, line)),
            R"({"__packet_meta__":)" + meta(63, 63, true, false, 0, 24, 1700000000123) + fact);
  // With two addresses the last one, 6, is the source, and "1234;" in front of the line is taken
  // as an address prefix that does not reach the fact.
  EXPECT_EQ(packet_answer(7400, frame(63, {5, 6}, 25, 1700000000123, "1234;" + line)),
            R"({"__packet_meta__":)" + meta(63, 63, true, false, 6, 25, 1700000000123) + fact);
  // The HEART of the second device rebuilds without the prefix.
  EXPECT_EQ(packet_answer(7400, frame(127, {99, 6}, 25, 1700000000123, "")),
            R"({"__packet_meta__":)" + meta(127, 127, true, false, 6, 25, 1700000000123) + fact);
}

TEST(DecompressRequest, SemicolonsAfterTheAddressPrefixStayInTheFact) {
  // Only the first ';' of the sent line ends an address prefix; the rebuilt
  // line starts after it and gives the same fact.
  const std::string expected_tail =
      R"(,"id":"q;A","s":"B","s1_id":"s","s1_s":"a;b","s1_u":"","s1_v":0.0001,"t_raw":1})";
  // "p;" is the address prefix, so the device id is "q;A"; the ';' inside the sensor status "a;b"
  // stays too.
  EXPECT_EQ(packet_answer(7450, frame(63, 8, 24, 1, "p;q;A.B.AAAAAAAB|s>a;b:1|")),
            R"({"__packet_meta__":)" + meta(63, 63, true, false, 8, 24, 1) + expected_tail);
  EXPECT_EQ(packet_answer(7450, frame(127, 8, 24, 1, "")),
            R"({"__packet_meta__":)" + meta(127, 127, true, false, 8, 24, 1) + expected_tail);
}

TEST(DecompressRequest, TwelveSensorsSortByKeyBytes) {
  const char *values[] = {"0.0001", "0.0002", "0.0003", "0.0004", "0.0005", "0.0006",
                          "0.0007", "0.0008", "0.0009", "0.001",  "0.0011", "0.0012"};
  // Twelve sensors, whose single base62 digits give the values k/10000.
  std::string line = "d.s.AAAAAAAB|";
  for (size_t k = 1; k <= 12; ++k) {
    line += 'x';
    line += std::to_string(k);
    line += ">OK.u:";
    line += kBase62Alphabet[k];
    line += '|';
  }
  const auto expected = [&](uint8_t cmd) {
    std::string json =
        R"({"__packet_meta__":)" + meta(cmd, cmd, true, false, 1, 24, 1) + R"(,"id":"d","s":"s")";
    // Keys sort by bytes: "s10_id" comes before "s1_id" because '0' sorts below '_', so sensors 10
    // to 12 are written first.
    for (int k : {10, 11, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
      const std::string key = ",\"s" + std::to_string(k);
      json += key + R"(_id":"x)" + std::to_string(k) + '"' + key + R"(_s":"OK")" + key +
              R"(_u":"u")" + key + "_v\":" + values[k - 1];
    }
    return json + R"(,"t_raw":1})";
  };
  EXPECT_EQ(packet_answer(7500, frame(63, 1, 24, 1, line)), expected(63));
  EXPECT_EQ(packet_answer(7500, frame(127, 1, 24, 1, "")), expected(127));
}

// A context whose lock a failed holder marked unusable answers 0 for every
// command: a FULL too, which would otherwise have to store its template.
TEST(DecompressRequest, UnusableContextAnswersZeroForEveryCommand) {
  constexpr uint64_t kCtx = 7301;
  EXPECT_EQ(decompress(request(kCtx, kFullB64)), kFullAnswer);
  // The context is taken from the table so this test can mark its lock.
  const auto ctx = context_for(kCtx, thread_context_cache());
  // Leaving the hold's scope by an exception is what marks the lock unusable.
  try {
    GuardedMutex::Hold hold(ctx->lock);
    throw 1;
  } catch (int) {
  }
  const std::string full_line = "node7.ON.AYvP5Wh7|t1>OK.Cel:TVK|";
  const std::string cases[] = {
      kFullB64,
      kHeartB64,
      base64_std_encode(frame(BQ_CMD_DIFF, 1234, 24, 1700000000124,
                              "\x01\x02"
                              "ab"s)),
      base64_std_encode(frame(BQ_CMD_FULL, 1234, 25, 1700000000124, full_line)),
  };
  // "<0>" means the export returned 0 and wrote nothing.
  for (const auto &b64 : cases) EXPECT_EQ(decompress(request(kCtx, b64)), "<0>") << b64;
  // Outside the context nothing changed.
  EXPECT_EQ(decompress(request(kCtx + 1, kFullB64)), kFullAnswer);
}

TEST(DecompressRequest, FullBodyThatIsNoLineStoresNothing) {
  const std::string meta_full = R"({"__packet_meta__":)" + meta(63, 63, true, false, 4, 24, 1);
  // A body with no device part still yields the sensor members it can read, yet stores no
  // template.
  EXPECT_EQ(packet_answer(7600, frame(63, 4, 24, 1, "nodot|x>y:1")),
            meta_full + R"(,"s1_id":"x","s1_s":"y","s1_u":"","s1_v":0.0001})");
  // A body whose value cannot be read yields only the meta.
  EXPECT_EQ(packet_answer(7600, frame(63, 4, 24, 1, "a.b.AAAAAAAB|t>s:\xff|")), meta_full + "}");
  EXPECT_EQ(packet_answer(7600, frame(63, 4, 24, 1, "")), meta_full + "}");
  // None of the three FULLs stored anything, so the HEART has nothing to rebuild.
  EXPECT_TRUE(snapshot(7600).empty());
  EXPECT_EQ(packet_answer(7600, frame(127, 4, 24, 1, "")),
            R"({"error":"fusion_receive_apply_failed"})");
}

TEST(DecompressRequest, RebuiltMessageMatchesFull) {
  const std::string line = "d.s.AAAAAAAB|t>OK.C:1|@aGVsbG8gd29ybGQ";
  const std::string full = packet_answer(7700, frame(63, 1, 24, 1, line));
  const std::string heart = packet_answer(7700, frame(127, 1, 24, 1, ""));
  // The text after '@' comes back as "msg", in the FULL's answer and in the HEART's rebuilt one
  // alike.
  EXPECT_NE(full.find(R"("msg":"hello world")"), std::string::npos) << full;
  EXPECT_NE(heart.find(R"("msg":"hello world")"), std::string::npos) << heart;
}

TEST(DecompressRequest, MalformedInputsLeaveStateAndFilesUnchanged) {
  TempDir dir;
  const uint64_t ctx = 7800;
  const std::string line = "dev.ON.AAAAAAAB|t1>OK.C:1|h1>OK.P:2|";
  ASSERT_NE(packet_answer(ctx, frame(63, 5, 24, 1, line), dir.str()).find("\"s1_v\""),
            std::string::npos);
  ASSERT_NE(
      packet_answer(ctx, frame(170, 5, 24, 2, "\x02\x01z"s), dir.str()).find("\"s1_v\":0.0035"),
      std::string::npos);
  // The FULL and the DIFF wrote the device's file; removing it lets each case below show that it
  // wrote nothing.
  const std::string file = registry_path(dir.str(), 5);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  const auto before = snapshot(ctx);
  ASSERT_EQ(before.size(), 1u);

  std::string bad_crc = frame(170, 5, 24, 3, "\x02\x01y"s);
  // A body byte flipped after framing, so only the CRC-16 is wrong.
  bad_crc[14] ^= 1;
  const std::string failed = R"({"error":"fusion_receive_apply_failed"})";
  const std::pair<std::string, std::string> cases[] = {
      {base64_std_encode(frame(170, 5, 24, 3, "\x02\x01y"s)).substr(1),
       R"({"error":"invalid_packet_b64"})"},
      {base64_std_encode("\xaa\x01\x00"s), R"({"error":"Packet too short"})"},
      {base64_std_encode(frame(170, 5, 24, 3, "\x02\x01y"s).substr(0, 15)),
       R"({"error":"Incomplete Binary Header"})"},
      {base64_std_encode(bad_crc), crc_mismatch(meta(170, 170, false, false, 5, 24, 3))},
      {base64_std_encode(frame(9, 5, 24, 3, "\x02\x01y"s)), R"({"error":"unknown_command"})"},
      {base64_std_encode(frame(170, 5, 24, 3, "")), failed},            // no mask
      {base64_std_encode(frame(170, 5, 24, 3, "\x0f\x01y"s)), failed},  // second length missing
      {base64_std_encode(frame(170, 5, 24, 3, "\x03\x01y\x05z"s)), failed},  // value cut short
      {base64_std_encode(frame(170, 5, 25, 3, "\x02\x01y"s)), failed},       // unknown template
      {base64_std_encode(frame(170, 6, 24, 3, "\x02\x01y"s)), failed},       // unknown device
      {base64_std_encode(frame(127, 5, 26, 3, "")), failed},
      {base64_std_encode(frame(63, 5, 24, 3, "not a line")),
       R"({"__packet_meta__":)" + meta(63, 63, true, false, 5, 24, 3) + "}"},
  };
  for (const auto &[b64, answer] : cases) {
    SCOPED_TRACE(b64);
    EXPECT_EQ(decompress(request(ctx, b64, dir.str())), answer);
    EXPECT_EQ(snapshot(ctx), before);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST(DecompressRequest, RegistryFilesFollowFullAndDiffOnly) {
  TempDir dir;
  const std::string line = "dev.ON.AAAAAAAB|t1>OK.C:1|h1>OK.P:2|";
  const std::string file = registry_path(dir.str(), 77);
  packet_answer(7900, frame(63, 77, 40, 1, line), dir.str());
  ASSERT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  // HEART is read-only.
  packet_answer(7900, frame(127, 77, 40, 2, ""), dir.str());
  EXPECT_FALSE(std::filesystem::exists(file));  // a HEART writes nothing
  // The DIFF on the template's second value writes the file again with the new value.
  const std::string diff = packet_answer(7900, frame(170, 77, 40, 3, "\x08\x01Z"s), dir.str());
  EXPECT_NE(diff.find(R"("s2_v":0.0061)"), std::string::npos) << diff;
  ASSERT_TRUE(std::filesystem::exists(file));

  // Another context on the same directory reads the device's file on first use.
  EXPECT_EQ(packet_answer(7901, frame(127, 77, 40, 4, ""), dir.str()),
            R"({"__packet_meta__":)" + meta(127, 127, true, false, 77, 40, 4) +
                R"(,"id":"dev","s":"ON","s1_id":"t1","s1_s":"OK","s1_u":"C","s1_v":0.0001,)"
                R"("s2_id":"h1","s2_s":"OK","s2_u":"P","s2_v":0.0061,"t_raw":4})");
  // The record read from the file carries the device's next template id, 41, one above the stored
  // 40.
  EXPECT_EQ(snapshot(7901).at(77).next_tid, 41u);
  // Without the root, the same context is memory only; a fresh one knows nothing.
  EXPECT_EQ(packet_answer(7902, frame(127, 77, 40, 4, "")),
            R"({"error":"fusion_receive_apply_failed"})");
  // A FULL in the loaded context installs over the loaded record and saves.
  std::filesystem::remove(file);
  // A FULL with tid 41 is added to the loaded record and the whole record is saved.
  packet_answer(7901, frame(63, 77, 41, 5, "dev.ON.AAAAAAAB|"), dir.str());
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(packet_answer(7903, frame(170, 77, 40, 6, "\x01\x01q"s), dir.str()).find("error"),
            std::string::npos);
  // A context new to the directory loads both templates, 40 and 41, and the DIFF on 40 still
  // applies.
  EXPECT_EQ(snapshot(7903).at(77).sigs.size(), 2u);
}

// Room-climate readings as compact lines "<node>.1.<ts>|Temp>o.C:<v>|..."
// with values in units of 1/10000: the real data set when it is there
// (NUCORE_DATA_DIR, or shared/data beside the repository), else the small
// sample of the command-line tests.
std::vector<std::pair<uint32_t, std::string>> room_climate_lines() {
  // The data directory from the environment wins; otherwise the path beside the source tree is
  // tried.
  const char *dir = std::getenv("NUCORE_DATA_DIR");
  const std::string data = dir != nullptr ? dir : NUCORE_SOURCE_DIR "/../shared/data";
  std::ifstream in(data + "/room_climate_location_A_m01-21.csv");
  // The sample file is opened only when the full data set cannot be.
  if (!in) in.open(NUCORE_SOURCE_DIR "/tests/cli/data/room_climate_sample.csv");
  std::string row;
  // The first row names the columns and is looked up by name.
  std::getline(in, row);
  std::vector<std::string> names;
  for (std::stringstream cells(row); std::getline(cells, row, ',');) names.push_back(row);
  const auto column = [&](std::string_view name) {
    return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  const size_t abs_t = column("AbsT"), nid = column("NID");
  const std::pair<const char *, size_t> sensors[] = {{"Temp>o.C:", column("Temp")},
                                                     {"RelH>o.P:", column("RelH")},
                                                     {"L1>o.L:", column("L1")},
                                                     {"L2>o.L:", column("L2")}};
  std::vector<std::pair<uint32_t, std::string>> lines;
  while (std::getline(in, row)) {
    std::vector<std::string> cells;
    for (std::stringstream s(row); std::getline(s, row, ',');) cells.push_back(row);
    // Rows with a different number of cells are skipped.
    if (cells.size() != names.size()) continue;
    const uint64_t ms = std::stoull(cells[abs_t]);
    std::string line = cells[nid] + ".1.";
    // Eight characters of six bits each, highest first, give the 48-bit millisecond timestamp in
    // the base64url alphabet.
    for (int k = 7; k >= 0; --k)
      line +=
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(ms >> (6 * k)) & 63];
    for (const auto &[head, at] : sensors) {
      char digits[16];
      // A reading is scaled to units of 1/10000 and rounded; a sensor whose encoding does not
      // return 1 is left out of the line.
      if (bq_b62_encode_i64(std::llround(std::stod(cells[at]) * 10000), digits, sizeof digits) != 1)
        continue;
      line += '|';
      line += head;
      line += digits;
    }
    line += '|';
    // The node id doubles as the device address, used as the route prefix of the run request.
    lines.emplace_back(static_cast<uint32_t>(std::stoul(cells[nid])), std::move(line));
  }
  return lines;
}

// Every answer of the receiver to the packets of real readings, byte for
// byte the plain definition: the line's fact object with the packet header
// under "__packet_meta__", gathered and sorted.
// The "__packet_meta__" object of a header, built member by member.
std::string meta_object(const PacketHeader &h) {
  // Members are added in the order the receiver writes them, because the test compares text byte
  // for byte.
  JsonObject meta;
  meta.add_uint("base_cmd", h.base_cmd);
  meta.add_uint("cmd", h.cmd);
  meta.add_bool("crc16_ok", h.crc16_ok);
  meta.add_bool("secure", h.secure);
  meta.add_uint("source_aid", h.source_aid);
  meta.add_uint("tid", h.tid);
  meta.add_uint("timestamp_raw", h.timestamp_raw);
  return meta.write();
}

TEST(RealPackets, ReceivedAnswersOfRealPacketsEqualThePlainObjects) {
  const auto lines = room_climate_lines();
  ASSERT_GE(lines.size(), 6u);
  size_t rebuilt = 0;
  for (const auto &[aid, line] : lines) {
    // The compressor runs in context 4151 with "aid;line" as its input; the receiver below uses
    // 4152, so its state comes from packets alone.
    const std::string run =
        R"({"ctx_id":4151,"raw_input":")" + std::to_string(aid) + ";" + line + "\"}";
    std::string packet(1024, '\0');
    const int32_t n = bq_fusion_run_json_v1(run.data(), run.size(),
                                            reinterpret_cast<uint8_t *>(packet.data()), 1024);
    ASSERT_GT(n, 0) << line;
    packet.resize(static_cast<size_t>(n));
    const auto read = read_packet(as_bytes(packet));
    ASSERT_TRUE((read).ok());
    const PacketHeader &h = (*read).header;
    // Every packet that is not a FULL had its fact rebuilt from stored state.
    if (h.base_cmd != BQ_CMD_FULL) ++rebuilt;

    const std::string receive =
        R"({"ctx_id":4152,"packet_b64":")" + base64_std_encode(packet) + "\"}";
    std::string answer(1024, '\0');
    const int32_t m =
        bq_fusion_decompress_json_v1(receive.data(), receive.size(), answer.data(), answer.size());
    ASSERT_GT(m, 0) << line;
    answer.resize(static_cast<size_t>(m));

    // The expected answer is the line's own fact with the meta added, written by the same JSON
    // object writer.
    JsonObject fact = line_to_fact_json(line);
    fact.add_raw("__packet_meta__", meta_object(h));
    ASSERT_EQ(answer, fact.write()) << line;
  }
  EXPECT_GE(rebuilt, lines.size() / 2);  // most answers come from HEART and DIFF packets
}

// A receiver keeps the plans of the signatures it met last; many devices in
// turn (more than it keeps) must each still get their own fact, whether
// their plan was kept or made again.
TEST(RealPackets, ManyDevicesInTurnEachGetTheirOwnFact) {
  constexpr uint32_t kDevices = 700;
  const auto line = [](uint32_t d) {
    return "node" + std::to_string(d) + ".ON.AAAAAAAB|t1>OK.Cel:" + std::to_string(d % 50) + "|h" +
           std::to_string(d % 3) + ">OK.%:" + std::to_string(d % 7) + "|";
  };
  std::vector<std::string> facts;
  for (uint32_t d = 0; d < kDevices; ++d) {
    // Each of 700 devices gets its own FULL in one context; its fact part after the meta is kept
    // for comparison.
    const std::string answer = packet_answer(7300, frame(BQ_CMD_FULL, d + 1, 24, 1, line(d)));
    ASSERT_EQ(answer.substr(0, 2), "{\"") << answer;
    // The fact starts after the first "},", which closes the meta object.
    facts.push_back(answer.substr(answer.find("},") + 2));
  }
  for (int round = 0; round < 2; ++round) {
    // The first round goes through every device in order, the second through every third, so the
    // kept plans meet devices in a different order.
    for (uint32_t d = 0; d < kDevices; d += round == 0 ? 1 : 3) {
      const std::string answer = packet_answer(7300, frame(BQ_CMD_HEART, d + 1, 24, 1, ""));
      const std::string heart_meta =
          R"({"__packet_meta__":{"base_cmd":)" + std::to_string(BQ_CMD_HEART) + ",";
      ASSERT_EQ(answer.find(heart_meta), 0u) << answer;
      ASSERT_EQ(answer.substr(answer.find("},") + 2), facts[d]) << d;
    }
  }
}

// One PacketMetaText keeps the text before the timestamp from one header to
// the next: a header that differs in any one field must still get its own
// text, and a return to an earlier header its earlier text.
TEST(RealPackets, PacketMetaTextFollowsEveryHeaderField) {
  PacketHeader first;
  first.base_cmd = BQ_CMD_DIFF;
  first.cmd = BQ_CMD_DIFF;
  first.crc16_ok = true;
  first.source_aid = 7;
  first.tid = 24;
  first.timestamp_raw = 1458031648545;
  // Each change alters exactly one header field from the first header.
  const std::function<void(PacketHeader &)> changes[] = {
      [](PacketHeader &h) { h.base_cmd = BQ_CMD_HEART; },
      [](PacketHeader &h) { h.cmd = BQ_CMD_DIFF_SECURE; },
      [](PacketHeader &h) { h.crc16_ok = false; },
      [](PacketHeader &h) { h.secure = true; },
      [](PacketHeader &h) { h.source_aid = 4294967295u; },
      [](PacketHeader &h) { h.tid = 0; },
      [](PacketHeader &h) { h.timestamp_raw = 0xFFFFFFFFFFFFull; },
  };
  PacketMetaText meta;
  for (const auto &change : changes) {
    PacketHeader other = first;
    change(other);
    // first, then other, then first again: the kept text must follow a change and also the return
    // to the earlier header.
    EXPECT_EQ(meta.write(first), meta_object(first));
    EXPECT_EQ(meta.write(other), meta_object(other));
    EXPECT_EQ(meta.write(first), meta_object(first));
  }
  // Timestamps whose digits above the last eight stay, change, appear and
  // go, also right after the text before them changed its length.
  const uint64_t stamps[] = {1458031648545,
                             1458031600000,
                             1458099999999,
                             1458100000000,
                             5,
                             99999999,
                             100000000,
                             100000001,
                             0,
                             0xFFFFFFFFFFFFull,
                             1458031648000};
  // The answer's form (stamp) writes the last eight digits apart and leaves
  // older ones in the kept text; both forms are asked for in either order.
  const auto check_stamp = [&](const PacketHeader &h) {
    const AnswerStamp s = meta.stamp(h);
    // The low eight digits get zeros in front by adding 10^8 and dropping the leading '1': low8 5
    // gives "00000005".
    const std::string low8 = s.split ? std::to_string(100'000'000 + s.low8).substr(1) : "";
    // In split form the meta text stops before the last eight digits and their closing brace.
    ASSERT_EQ(std::string(s.meta) + low8 + (s.split ? "}" : ""), meta_object(h));
    ASSERT_EQ(std::string(s.ts) + low8, std::to_string(h.timestamp_raw));
    // The reported sizes must equal the full text's sizes.
    ASSERT_EQ(s.meta_size(), meta_object(h).size());
    ASSERT_EQ(s.ts_size(), std::to_string(h.timestamp_raw).size());
  };
  int round = 0;
  // The source address changes the length of the text before the timestamp: 7 is one digit and
  // 4294967295 is ten.
  for (const uint32_t aid : {7u, 4294967295u, 7u}) {
    PacketHeader h = first;
    h.source_aid = aid;
    for (const uint64_t ts : stamps) {
      h.timestamp_raw = ts;
      // Every third stamp asks for the stamp form before write, so both forms are asked for first
      // in turn.
      if (round++ % 3 == 0) {
        ASSERT_NO_FATAL_FAILURE(check_stamp(h));
      }
      ASSERT_EQ(meta.write(h), meta_object(h));
      ASSERT_NO_FATAL_FAILURE(check_stamp(h));
      ASSERT_NO_FATAL_FAILURE(check_stamp(h));
    }
  }
}

// Requests in the compact form hosts send are read without the general
// JSON reader; the same request with a space after '{' goes the general way.
// Both must read alike, well formed or not.
TEST(CompactRequests, CompactRequestsReadLikeSpacedOnes) {
  std::mt19937 rng(99);
  const auto pick = [&](std::initializer_list<const char *> options) {
    return std::string(options.begin()[rng() % options.size()]);
  };
  // One space after '{' is enough to send the request down the general reader's path.
  const auto spaced = [](const std::string &json) {
    if (json.empty() || json.front() != '{') return json;
    return "{ " + json.substr(1);
  };
  for (int i = 0; i < 20000; ++i) {
    // ctx values include the uint64 limit and one past it, a leading zero, a fraction, an
    // exponent, -0, nothing and trailing letters.
    const std::string ctx = pick({"0", "7001", "18446744073709551615", "18446744073709551616",
                                  "012", "1.5", "1e3", "-0", "", "99x"});
    // Packet texts include a valid one, an empty one, spaces, escapes, control and DEL characters,
    // UTF-8 and a raw line.
    const std::string value =
        pick({"qgEAAAABGAFTSqRB8hIEM2FRMQRPSy5GVkRK", "", "a b", "a\\\"b", "\x7f", "\xc3\xa9",
              "\x1f", "1;1.1.AVN5dWLZ|Temp>o.C:Rks|", "qgEAAAABGAFTS\x7fqRB8hIEM2F",
              "qgEAAAABG\\AFTSqRB8hIEM2F", "qgEAAAABGAFT\xc3\xa9SqRB8hIEM",
              "qgEAAAABGAFTSqRB\x1f"
              "8hIEM2F"});
    // Tails close the object, leave it open, add text after it, or add further members the compact
    // form may meet.
    const std::string tail = pick({"}", "}", " }", "} ", "}x", "", R"(,"registry_root":"/tmp/r"})",
                                   R"(,"registry_root":null})", R"(,"src_aid":3})"});
    const std::string packet_req =
        R"({"ctx_id":)" + ctx + R"(,"packet_b64":")" + value + "\"" + tail;
    const auto a = nucore::testing_support::read_decompress_fields(packet_req);
    const auto b = nucore::testing_support::read_decompress_fields(spaced(packet_req));
    ASSERT_EQ(a.has_value(), b.has_value()) << packet_req;
    // Where both readers accept, every field must agree, not just the outcome.
    if (a) {
      ASSERT_EQ(a->ctx_id, b->ctx_id);
      ASSERT_EQ(a->packet_b64, b->packet_b64);
      ASSERT_EQ(a->registry_root, b->registry_root);
    }
    const std::string run_req = R"({"ctx_id":)" + ctx + R"(,"raw_input":")" + value + "\"" + tail;
    // The run request goes through the same pair of paths, with its src_aid and strategy fields
    // compared as well.
    const auto c = nucore::testing_support::read_run_fields(run_req);
    const auto d = nucore::testing_support::read_run_fields(spaced(run_req));
    ASSERT_EQ(c.has_value(), d.has_value()) << run_req;
    if (c) {
      ASSERT_EQ(c->ctx_id, d->ctx_id);
      ASSERT_EQ(c->raw_input, d->raw_input);
      ASSERT_EQ(c->registry_root, d->registry_root);
      ASSERT_EQ(c->src_aid, d->src_aid);
      ASSERT_EQ(c->strategy, d->strategy);
    }
  }
}

}  // namespace
}  // namespace nucore
