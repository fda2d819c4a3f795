/*
 * Drives bq_fusion_run_json_v1 (and once bq_fusion_relay_json_v1) with JSON requests and checks
 * the packets it frames, which the tests open again with read_packet. A request, either an object
 * with named members or a positional array, is read into fields; its line goes to the context
 * named by ctx_id, and that context picks FULL, HEART or DIFF from what it already knows of the
 * device. Contexts live in a process-wide table that the fixture clears before and after each
 * test, so context ids can repeat between tests. With registry_root set, device state also goes to
 * registry files, which a different context can read and continue from. The return value is the
 * byte count on success, minus the needed size when the buffer is too small, and 0 when nothing is
 * sent; request errors are answered with error text bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "brenvolquist_nucore.h"
#include "common/byte_reader.hpp"
#include "frame/packet.hpp"
#include "framed_packet.hpp"
#include "fusion/context_table.hpp"
#include "json/json_writer.hpp"
#include "request/request_error.hpp"
#include "request/run_request.hpp"
#include "request/thread_caches.hpp"
#include "request_fields.hpp"
#include "store/registry_file.hpp"
#include "temp_dir.hpp"

namespace nucore {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int32_t count = 0;
  std::string bytes;
};

// Fills the buffer with 0x5A first, so bytes the call did not write stay visible. Only the first
// count bytes are kept; on zero or a negative count, bytes stays empty.
Answer run(const std::string &json, size_t capacity = 4096) {
  std::string out(capacity, '\x5A');
  Answer a;
  a.count = bq_fusion_run_json_v1(json.data(), json.size(), reinterpret_cast<uint8_t *>(out.data()),
                                  capacity);
  if (a.count > 0) a.bytes = out.substr(0, static_cast<size_t>(a.count));
  return a;
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// {"ctx_id":ctx,"raw_input":line, ...extra}
std::string request(uint64_t ctx, std::string_view line, std::string_view extra = "") {
  // extra is pasted in raw after a comma, so callers must pass complete, already escaped members.
  std::string out = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":" + json_string(line);
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

// The result of read_packet is dereferenced without a check, so this is only for answers known to
// be framed packets.
PacketHeader header_of(const std::string &packet) {
  return (*read_packet(as_bytes(packet))).header;
}

std::string body_of(const std::string &packet) {
  return std::string((*read_packet(as_bytes(packet))).body);
}

// path is a reference to made's path; it is valid only because made is declared first and so is
// constructed first.
struct TempDir {
  testing_support::TempDir made{"nucore_run_"};
  const std::string &path = made.path();
};

class RunRequestTest : public testing::Test {
 protected:
  // Clearing on both sides stops one test's contexts, such as ids 1 or 9, from carrying state into
  // another test.
  void SetUp() override { clear_contexts_for_testing(); }
  void TearDown() override { clear_contexts_for_testing(); }
};

// A line with address prefix 9, then name, state and the eight-character timestamp, then one
// sensor t.
const std::string kLine = "9;N.S.AAAAAAAB|t>OK.C:1";

// The first line is new and goes out as FULL, with the whole line as its body; tid 24 is the first
// template id a device gets, since the next test counts upward from 24.
TEST_F(RunRequestTest, FullHeartDiff) {
  const Answer full = run(request(1, kLine));
  ASSERT_GT(full.count, 0);
  EXPECT_EQ(header_of(full.bytes).cmd, BQ_CMD_FULL);
  EXPECT_EQ(header_of(full.bytes).source_aid, 9u);
  EXPECT_EQ(header_of(full.bytes).tid, 24u);
  EXPECT_EQ(header_of(full.bytes).timestamp_raw, 1u);
  EXPECT_EQ(body_of(full.bytes), kLine);  // the whole line, prefix included

  const Answer heart = run(request(0, kLine));  // 0 and 1 name one context
  EXPECT_EQ(heart.bytes, *testing_support::build_packet(BQ_CMD_HEART, 9, 24, "AAAAAAAB", ""));
  // A HEART has an empty body; 16 is the framing around it, matching the 16 + line length of a
  // FULL in the size-query test.
  EXPECT_EQ(heart.count, 16);

  const Answer diff = run(request(1, "9;N.S.AAAAAAAC|t>OK.C:2"));
  EXPECT_EQ(diff.bytes, *testing_support::build_packet(BQ_CMD_DIFF, 9, 24, "AAAAAAAC",
                                                       "\x02\x01"
                                                       "2"));
}

// A numeric src_aid wins over the prefix; null or a missing src_aid falls back to the prefix. The
// prefix is trimmed of white space and may carry one '+' and leading zeros; a value above
// 4294967295, a minus sign, an inner space, no digits or no ';' all give address 0. For example
// "0012;" reads as 12, while "4294967296;" gives 0.
TEST_F(RunRequestTest, DeviceAddress) {
  struct Case {
    std::string prefix;  // before ';' (none when empty and no_semicolon)
    const char *src_aid;
    uint32_t aid;
  };
  const Case cases[] = {
      {"9;", "7", 7},
      {"9;", "null", 9},
      {"9;", nullptr, 9},
      {" 12 ;", nullptr, 12},
      {"\t+12\n;", nullptr, 12},
      {"\xC2\xA0"
       "12\xE3\x80\x80;",
       nullptr, 12},  // Unicode white space is trimmed
      {"0012;", nullptr, 12},
      {"4294967295;", nullptr, 4294967295u},
      {"4294967296;", nullptr, 0},
      {"-5;", nullptr, 0},
      {"x;", nullptr, 0},
      {"+;", nullptr, 0},
      {";", nullptr, 0},
      {"1 2;", nullptr, 0},
      {"+-1;", nullptr, 0},
      {"", nullptr, 0},
      {"", "4294967295", 4294967295u},
  };
  // Each case gets a fresh context, so every line is new and framed, whatever its address.
  uint64_t ctx = 100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string extra = c.src_aid ? std::string("\"src_aid\":") + c.src_aid : "";
    const Answer a = run(request(++ctx, c.prefix + "N.S.AAAAAAAB|t>OK.C:1", extra));
    ASSERT_GT(a.count, 0);
    EXPECT_EQ(header_of(a.bytes).source_aid, c.aid);
  }
}

// The strategy must equal "full" or "full_packet" ignoring case, with no trimming and no other
// spelling. On a match, the second identical line is forced to FULL; otherwise it is a HEART.
TEST_F(RunRequestTest, StrategyForcesFull) {
  struct Case {
    const char *strategy;
    uint8_t second_cmd;
  };
  const Case cases[] = {
      {"FULL", BQ_CMD_FULL},        {"Full_Packet", BQ_CMD_FULL}, {"full", BQ_CMD_FULL},
      {"fUlL_pAcKeT", BQ_CMD_FULL}, {"fullpacket", BQ_CMD_HEART}, {" full", BQ_CMD_HEART},
      {"full ", BQ_CMD_HEART},      {"", BQ_CMD_HEART},           {"heart", BQ_CMD_HEART},
  };
  uint64_t ctx = 200;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.strategy);
    ++ctx;
    const std::string strategy = std::string("\"strategy\":") + json_string(c.strategy);
    EXPECT_EQ(header_of(run(request(ctx, kLine, strategy)).bytes).cmd, BQ_CMD_FULL);
    EXPECT_EQ(header_of(run(request(ctx, kLine, strategy)).bytes).cmd, c.second_cmd);
  }
}

// Objects take known names at most once, while unknown names may repeat. ctx_id must be a whole
// number from 0 to 2^64-1 (-0 counts); src_aid a number up to 2^32-1 or null; strategy only a
// string; registry_root a string or null. Only JSON white space may follow the value, so form feed
// and a leading byte order mark fail. Nesting of 127 levels (the object plus 126 brackets) passes,
// 128 fails. Arrays are positional, at most five elements, with ctx_id first; there, strategy may
// not be null.
TEST_F(RunRequestTest, RequestReading) {
  const std::string L = json_string(kLine);
  struct Case {
    std::string json;
    bool valid;
  };
  const Case cases[] = {
      {"{\"raw_input\":" + L + "}", true},
      {"{\"raw_input\":" + L + ",\"note\":{\"deep\":[1,2.5e999]}}", true},
      {"{\"note\":1,\"raw_input\":" + L + ",\"note\":[]}", true},  // unknown names may repeat
      {"{\"raw_input\":" + L + ",\"raw_input\":" + L + "}", false},
      {"{\"raw_input\":" + L + ",\"ctx_id\":1,\"ctx_id\":1}", false},
      {"{\"raw_input\":" + L + ",\"strategy\":null,\"strategy\":null}", false},
      {"{\"raw\\u005finput\":" + L + "}", true},  // names are compared unescaped
      {"{}", false},
      {"{\"raw_input\":null}", false},
      {"{\"raw_input\":1}", false},
      {"{\"ctx_id\":18446744073709551615,\"raw_input\":" + L + "}", true},
      {"{\"ctx_id\":-0,\"raw_input\":" + L + "}", true},
      {"{\"ctx_id\":18446744073709551616,\"raw_input\":" + L + "}", false},
      {"{\"ctx_id\":-1,\"raw_input\":" + L + "}", false},
      {"{\"ctx_id\":null,\"raw_input\":" + L + "}", false},
      {"{\"ctx_id\":1.0,\"raw_input\":" + L + "}", false},
      {"{\"ctx_id\":1e2,\"raw_input\":" + L + "}", false},
      {"{\"ctx_id\":\"1\",\"raw_input\":" + L + "}", false},
      {"{\"strategy\":null,\"raw_input\":" + L + "}", false},
      {"{\"strategy\":1,\"raw_input\":" + L + "}", false},
      {"{\"src_aid\":null,\"raw_input\":" + L + "}", true},
      {"{\"src_aid\":4294967296,\"raw_input\":" + L + "}", false},
      {"{\"src_aid\":-1,\"raw_input\":" + L + "}", false},
      {"{\"src_aid\":\"7\",\"raw_input\":" + L + "}", false},
      {"{\"registry_root\":null,\"raw_input\":" + L + "}", true},
      {"{\"registry_root\":\"\",\"raw_input\":" + L + "}", true},
      {"{\"registry_root\":1,\"raw_input\":" + L + "}", false},
      {"{\"raw_input\":" + L + "} \t\r\n", true},
      {"{\"raw_input\":" + L + "} x", false},
      {"{\"raw_input\":" + L + "}\f", false},
      {"\xEF\xBB\xBF{\"raw_input\":" + L + "}", false},
      {"{\"raw_input\":" + L, false},
      {"{\"raw_input\":\"\xC3\"}", false},
      {"{\"raw_input\":\"\\udc00\"}", false},
      {"{\"raw_input\":\"a\x01\"}", false},
      {"{\"raw_input\":" + L + ",\"x\":" + std::string(126, '[') + std::string(126, ']') + "}",
       true},
      {"{\"raw_input\":" + L + ",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
       false},
      {"[0," + L + "]", true},
      {"[0," + L + ",\"full\",null,null]", true},
      {"[0," + L + ",\"\",7,\"\"]", true},
      {"[0," + L + ",\"\",null,null,1]", false},
      {"[0," + L + ",null]", false},
      {"[" + L + "]", false},
      {"[0]", false},
      {"[]", false},
      {L, false},
      {"1", false},
      {"null", false},
  };
  // Each case is checked at two levels: the field reader alone, then the whole entry point, which
  // answers any invalid request with the kInvalidJson text.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(nucore::testing_support::read_run_fields(c.json).has_value(), c.valid);
    const Answer a = run(c.json);
    if (c.valid) {
      EXPECT_GT(a.count, 0);
      EXPECT_NE(a.bytes, error_text(RequestError::kInvalidJson));
    } else {
      EXPECT_EQ(a.bytes, error_text(RequestError::kInvalidJson));
    }
  }
  // Array positions: ctx_id, raw_input, strategy, src_aid, registry_root.
  const auto array = nucore::testing_support::read_run_fields("[5," + L + ",\"Full\",7,\"/r\"]");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->ctx_id, 5u);
  EXPECT_EQ(array->raw_input, kLine);
  EXPECT_EQ(array->strategy, "Full");
  EXPECT_EQ(array->src_aid, 7u);
  EXPECT_EQ(array->registry_root, "/r");
}

// A null or empty request gives 0. When the error text does not fit, the call returns minus its
// length (24 here) and writes nothing, so out[0] keeps 0x5A; a null buffer with capacity 0 gets
// the same size answer. A line with no '|', or with no '.' in its first field, gives
// kAutoDecomposeFailed, whose text needs 33 bytes.
TEST_F(RunRequestTest, FailureResults) {
  uint8_t out[64];
  std::memset(out, 0x5A, sizeof out);
  const std::string ok = request(1, kLine);
  EXPECT_EQ(bq_fusion_run_json_v1(nullptr, 5, out, sizeof out), 0);
  EXPECT_EQ(bq_fusion_run_json_v1(ok.data(), 0, out, sizeof out), 0);

  const std::string bad = "{\"raw_input\":1}";
  EXPECT_EQ(bq_fusion_run_json_v1(bad.data(), bad.size(), out, 23), -24);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(bq_fusion_run_json_v1(bad.data(), bad.size(), nullptr, 0), -24);
  EXPECT_EQ(bq_fusion_run_json_v1(bad.data(), bad.size(), out, 24), 24);
  EXPECT_EQ(std::string_view(reinterpret_cast<char *>(out), 24),
            error_text(RequestError::kInvalidJson));

  const Answer no_bar = run(request(1, "N.S.AAAAAAAB"));
  EXPECT_EQ(no_bar.bytes, error_text(RequestError::kAutoDecomposeFailed));
  EXPECT_EQ(run(request(1, "N.S.AAAAAAAB"), 32).count, -33);
  EXPECT_EQ(run(request(1, "nodot|a>b:c")).bytes, error_text(RequestError::kAutoDecomposeFailed));

  // A context whose lock a failed holder marked unusable answers 0.
  const auto ctx = context_for(77, thread_context_cache());
  // The Hold is still alive when the exception leaves this scope.
  try {
    GuardedMutex::Hold hold(ctx->lock);
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(run(request(77, kLine)).count, 0);
}

// An empty, padded or seven-character timestamp each give 0 and leave no device in the context and
// no file in the root.
TEST_F(RunRequestTest, UnframeableTimestampChangesNothing) {
  TempDir dir;
  const std::string root = "\"registry_root\":" + json_string(dir.path);
  for (const char *line : {"N.S.|a>b:c", "N.S.AAAAAAA=|a>b:c", "N.S.AAAAAAA|a>b:c"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(run(request(5, line, root)).count, 0);
  }
  EXPECT_TRUE(context_for(5, thread_context_cache())->devices.empty());
  EXPECT_TRUE(fs::is_empty(dir.path));
  // The same line with a usable timestamp is still new.
  EXPECT_EQ(header_of(run(request(5, "N.S.AAAAAAAB|a>b:c", root)).bytes).cmd, BQ_CMD_FULL);
}

// A size query with no buffer still runs the line, so the FULL is spent: the query returns -(16 +
// 23), and the next call gets a 16-byte HEART, which needs one byte more than 15.
TEST_F(RunRequestTest, SizeQueryStillAdvancesTheState) {
  const std::string req = request(3, kLine);
  const int32_t size = bq_fusion_run_json_v1(req.data(), req.size(), nullptr, 0);
  EXPECT_EQ(size, -static_cast<int32_t>(16 + kLine.size()));
  EXPECT_EQ(run(req).count, 16);  // the FULL is gone: a HEART follows
  EXPECT_EQ(run(req, 15).count, -16);
}

// Contexts 10 and 11 see the same sequence of lines, so relay and run start from equal states and
// must produce byte-identical answers at each step.
TEST_F(RunRequestTest, RelayIsTheSameCall) {
  const std::vector<std::string> lines = {kLine, kLine, "9;N.S.AAAAAAAC|t>OK.C:2",
                                          "9;N.S.AAAAAAAC|t>OK.C:2|u>OK.P:3"};
  for (const auto &line : lines) {
    const std::string a = request(10, line);
    const std::string b = request(11, line);
    uint8_t out_a[256];
    uint8_t out_b[256];
    const int32_t na = bq_fusion_run_json_v1(a.data(), a.size(), out_a, sizeof out_a);
    const int32_t nb = bq_fusion_relay_json_v1(b.data(), b.size(), out_b, sizeof out_b);
    ASSERT_EQ(na, nb);
    ASSERT_GT(na, 0);
    EXPECT_EQ(std::memcmp(out_a, out_b, static_cast<size_t>(na)), 0);
  }
}

// 232 different sensor names give 232 signatures with tids 24 to 255. The 233rd gets tid 256,
// which the header's tid cannot carry, so the call returns 0, yet the template is kept in memory
// and in the file, with next_tid 257. These lines have no prefix, so everything is stored under
// address 0.
TEST_F(RunRequestTest, TemplateIdsAbove255AreRegisteredButNotFramed) {
  TempDir dir;
  const std::string root = "\"registry_root\":" + json_string(dir.path);
  for (int i = 0; i < 232; ++i) {
    const Answer a = run(request(9, "N.S.AAAAAAAB|s" + std::to_string(i) + ">OK:1", root));
    ASSERT_GT(a.count, 0) << i;
    ASSERT_EQ(header_of(a.bytes).tid, static_cast<uint32_t>(24 + i));
  }
  const std::string line = "N.S.AAAAAAAB|last>OK:1";
  EXPECT_EQ(run(request(9, line, root)).count, 0);
  const auto ctx = context_for(9, thread_context_cache());
  const Template *last = ctx->devices.at(0).find(256);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->sig, "N.S.{TS}|last>\x01:\x01|");
  // The lambda is called in place and reads the whole registry file into a string for
  // registry_parse.
  const auto saved = registry_parse([&] {
    std::string text;
    FILE *f = fopen(registry_path(dir.path, 0).c_str(), "rb");
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    return text;
  }());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->size(), 233u);
  EXPECT_EQ(saved->next_tid, 257u);
  EXPECT_EQ(run(request(9, line, root)).count, 0);  // known now, still unframeable
}

// A FULL writes the device's file. A HEART changes nothing, so the deleted file stays absent, and
// the next DIFF writes it again. Context 2 then loads the file and sends a DIFF against template
// 24, while a new signature there gets tid 25.
TEST_F(RunRequestTest, RegistryFilesCarryStateAcrossContexts) {
  TempDir dir;
  const std::string root = "\"registry_root\":" + json_string(dir.path);
  const std::string path = registry_path(dir.path, 9);
  EXPECT_EQ(header_of(run(request(1, kLine, root)).bytes).cmd, BQ_CMD_FULL);
  ASSERT_TRUE(fs::exists(path));
  fs::remove(path);
  EXPECT_EQ(header_of(run(request(1, kLine, root)).bytes).cmd, BQ_CMD_HEART);
  EXPECT_FALSE(fs::exists(path));  // nothing changed: nothing written
  EXPECT_EQ(header_of(run(request(1, "9;N.S.AAAAAAAC|t>OK.C:2", root)).bytes).cmd, BQ_CMD_DIFF);
  ASSERT_TRUE(fs::exists(path));

  // Another context (as after expiry or a restart) continues from the file.
  const Answer next = run(request(2, "9;N.S.AAAAAAAD|t>OK.C:3", root));
  EXPECT_EQ(next.bytes, *testing_support::build_packet(BQ_CMD_DIFF, 9, 24, "AAAAAAAD",
                                                       "\x02\x01"
                                                       "3"));
  EXPECT_EQ(header_of(run(request(2, "9;N.S.AAAAAAAD|other", root)).bytes).tid, 25u);
  // Without a root the other context knows nothing.
  EXPECT_EQ(header_of(run(request(3, kLine)).bytes).cmd, BQ_CMD_FULL);
}

// When the value grows to 256 characters, the change goes out as a FULL carrying the whole line;
// the context still records the new value, so repeating the line gives a HEART.
TEST_F(RunRequestTest, OversizedDiffGoesOutAsFull) {
  const std::string small = "N.S.AAAAAAAB|t>OK.C:1";
  const std::string big = "N.S.AAAAAAAB|t>OK.C:" + std::string(256, 'z');
  ASSERT_EQ(header_of(run(request(4, small)).bytes).cmd, BQ_CMD_FULL);
  const Answer a = run(request(4, big));
  ASSERT_GT(a.count, 0);
  EXPECT_EQ(header_of(a.bytes).cmd, BQ_CMD_FULL);
  EXPECT_EQ(body_of(a.bytes), big);
  EXPECT_EQ(header_of(run(request(4, big)).bytes).cmd, BQ_CMD_HEART);
}

// Four threads share context 42 but each uses its own address t, so each device's order must hold
// under contention: FULL first, then a DIFF whenever i/3 changes (every third line) and a HEART
// otherwise. A failed call is recorded as 0.
TEST_F(RunRequestTest, ConcurrentRequestsOnOneContext) {
  std::vector<std::thread> threads;
  std::vector<std::vector<uint8_t>> cmds(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &cmds] {
      for (int i = 0; i < 300; ++i) {
        const std::string line = std::to_string(t) + ";N.S.AAAAAAAB|v>OK:" + std::to_string(i / 3);
        const Answer a = run(request(42, line));
        cmds[static_cast<size_t>(t)].push_back(a.count > 0 ? header_of(a.bytes).cmd : 0);
      }
    });
  for (auto &th : threads) th.join();
  for (const auto &seq : cmds) {
    ASSERT_EQ(seq.size(), 300u);
    EXPECT_EQ(seq[0], BQ_CMD_FULL);
    for (size_t i = 1; i < seq.size(); ++i)
      EXPECT_EQ(seq[i], i % 3 ? BQ_CMD_HEART : BQ_CMD_DIFF) << i;
  }
}

}  // namespace
}  // namespace nucore
