/*
 * Tests the per-device registry files: the directory layout computed from a device id, the exact
 * bytes the serializer writes, how the parser accepts or rejects text, and saving and loading on
 * disk. The on-disk tests save a record, read it back into a fresh map, and check file and
 * directory permissions. They also check that an unreadable file is left alone and then replaced
 * by the next save. Two `FusionContext` objects stand for a process before and after a restart, to
 * show that template ids and the diff base carry over through the file. A forked writer killed at
 * several moments checks that the file is always whole after a kill.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "frame/packet.hpp"
#include "fusion/encoder.hpp"
#include "store/registry_file.hpp"
#include "temp_dir.hpp"
#include "value_views.hpp"

namespace nucore {
namespace {

namespace fs = std::filesystem;

// `path` is a reference bound to `made.path()`, so `made` must be declared first: members are
// initialized in declaration order.
struct TempDir {
  testing_support::TempDir made{"nucore_registry_"};
  const std::string &path = made.path();
};

// A missing file leaves the stream unopened, so the function returns an empty string instead of
// failing.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent directories are created first so a test can plant a file at a registry path before any
// save has made that directory.
void spit(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The signature of each template id of a record.
std::map<uint32_t, std::string> signatures(const DeviceTemplates &record) {
  // Keyed by tid, so two records compare equal regardless of insertion order; value lists are left
  // out on purpose and are checked separately.
  std::map<uint32_t, std::string> out;
  for (const Template &t : record.all()) out.emplace(t.tid, t.sig);
  return out;
}

// The id is zero-padded to ten digits and its first two digit pairs name the two directory levels.
// For example, 1234567 becomes 0001234567, giving 00/01. A trailing slash on the root does not
// produce a double slash.
TEST(RegistryPath, Layout) {
  EXPECT_EQ(registry_path("reg", 7), "reg/00/00/7.json");
  EXPECT_EQ(registry_path("reg/", 1234567), "reg/00/01/1234567.json");
  EXPECT_EQ(registry_path("/var/r", 4294967295u), "/var/r/42/94/4294967295.json");
  EXPECT_EQ(registry_path("r", 0), "r/00/00/0.json");
  EXPECT_EQ(registry_path("r", 999999), "r/00/00/999999.json");
  EXPECT_EQ(registry_path("r", 1000000), "r/00/01/1000000.json");
}

TEST(RegistrySerialize, PrettyLayoutByteForByte) {
  DeviceTemplates record;
  record.set_sig(25, "q\"\t\\\x1f.{TS}||");
  record.set_sig(24, "d.{TS}|t>\x01:\x01|h>\x01:\x01|").vals = ValueList{"OK.C", "", "1a", "\xff"};
  record.set_sig(26, "bad \xC3 utf8.{TS}||").vals = ValueList{};
  EXPECT_EQ(registry_serialize(7, record),
            "{\n"
            "  \"aid\": \"7\",\n"
            "  \"templates\": {\n"
            "    \"24\": {\n"
            "      \"sig\": \"d.{TS}|t>\\u0001:\\u0001|h>\\u0001:\\u0001|\",\n"
            "      \"last_vals_bin\": [\n"
            "        \"T0suQw==\",\n"
            "        \"\",\n"
            "        \"MWE=\",\n"
            "        \"/w==\"\n"
            "      ]\n"
            "    },\n"
            "    \"25\": {\n"
            "      \"sig\": \"q\\\"\\t\\\\\\u001f.{TS}||\",\n"
            "      \"last_vals_bin\": []\n"
            "    },\n"
            "    \"26\": {\n"
            "      \"sig\": \"\",\n"
            "      \"last_vals_bin\": []\n"
            "    }\n"
            "  }\n"
            "}");
  // An empty record still writes a `templates` object. The aid is always written as a quoted
  // string, even at the `uint32_t` maximum.
  EXPECT_EQ(registry_serialize(4294967295u, DeviceTemplates{}),
            "{\n  \"aid\": \"4294967295\",\n  \"templates\": {}\n}");
}

TEST(RegistryParse, RoundTrip) {
  DeviceTemplates record;
  record.set_sig(24, "d.{TS}|t>\x01:\x01|").vals = ValueList{"OK.C", "", "\x00\xff"};
  record.set_sig(300, "e.{TS}|x|");
  // The parse goes through the serializer's own output, so this checks that the two agree,
  // including an empty value and bytes 0x00 and 0xff.
  const auto back = registry_parse(registry_serialize(7, record));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(signatures(*back), signatures(record));
  EXPECT_EQ(back->find(24)->vals, record.find(24)->vals);
  EXPECT_EQ(back->find(300)->vals, ValueList{});  // no placeholder: empty value list
  EXPECT_EQ(back->tid_of("e.{TS}|x|"), 300u);
  // `next_tid` is rebuilt as the highest loaded tid plus one: 300 + 1 = 301.
  EXPECT_EQ(back->next_tid, 301u);
}

// What a file's content loads as, in a compact notation: "tid=sig[vals]"
// per template in tid order, with '-' for no value entry; "" when nothing loads.
std::string loaded(std::string_view text) {
  const auto record = registry_parse(text);
  if (!record) return "";
  std::string out;
  for (const Template &t : record->all()) {  // ascending ids
    std::string sig = t.sig;
    // The placeholder byte is shown as '#' so the expected strings stay printable. A '#' in a
    // case's input is therefore indistinguishable here from a placeholder.
    for (char &c : sig)
      if (c == '\x01') c = '#';
    out += std::to_string(t.tid) + "=" + sig;
    // A '-' marks an absent value list, which is different from an empty list printed as "[]".
    if (!t.vals) {
      out += "-";
    } else {
      out += "[";
      for (size_t i = 0; i < t.vals->size(); ++i) {
        if (i > 0) out += ",";
        out += (*t.vals)[i];
      }
      out += "]";
    }
    out += " ";
  }
  return out + "next=" + std::to_string(record->next_tid);
}

TEST(RegistryParse, ReadingRules) {
  struct Case {
    const char *text;
    const char *expect;
  };
  // The outer object plus 126 nested arrays gives a depth of 127 and still loads, while one more
  // level makes the whole file unreadable. The template after the deep member proves that the
  // nesting was skipped, not just tolerated.
  const std::string deep_ok = R"({"x":)" + std::string(126, '[') + std::string(126, ']') +
                              R"(,"templates":{"24":{"sig":"a"}}})";
  const std::string deep_bad = R"({"x":)" + std::string(127, '[') + std::string(127, ']') +
                               R"(,"templates":{"24":{"sig":"a"}}})";
  // Notable rows: `next_tid` is at least 24, even when the only tid is 10. At tid 4294967295
  // `next_tid` stays at that maximum instead of wrapping. One bad member name, or one ill-typed or
  // duplicated known member, makes the whole file load as nothing.
  const Case cases[] = {
      // A template without values: an empty list when its signature has no placeholder.
      {R"({"aid":"7","templates":{"24":{"sig":"a"}}})", "24=a[] next=25"},
      {R"({"templates":{"24":{"sig":"a\u0001","last_vals_bin":[]}}})", "24=a#- next=25"},
      {R"({"templates":{"24":{"sig":"a\u0001"}}})", "24=a#- next=25"},
      {R"({"templates":{"24":{"sig":"a","last_vals_bin":["!!"]}}})", "24=a- next=25"},
      {R"({"templates":{"24":{"sig":"a#","last_vals_bin":["YQ==","Yg"]}}})", "24=a#[a] next=25"},
      // Bad Base64 entries are dropped and the later ones move up.
      {R"({"templates":{"24":{"sig":"s","last_vals_bin":["YQ","Yg==","Y w==","YR==","Yw=="]}}})",
       "24=s[b,c] next=25"},
      // Member names.
      {R"({"templates":{"024":{"sig":"a"},"+30":{"sig":"b"}}})", "24=a[] 30=b[] next=31"},
      {R"({"templates":{"-1":{"sig":"a"},"+":{"sig":"a"},"4294967296":{"sig":"a"},"":{"sig":"a"},)"
       R"("++2":{"sig":"a"}," 2":{"sig":"a"},"2 ":{"sig":"a"},"0x1":{"sig":"a"}}})",
       ""},
      {R"({"templates":{"4294967295":{"sig":"m"},"5":{"sig":"f"}}})",
       "5=f[] 4294967295=m[] next=4294967295"},
      {R"({"templates":{"10":{"sig":"low"}}})", "10=low[] next=24"},
      // File order: for the same tid the later member wins, values included.
      {R"({"templates":{"24":{"sig":"a","last_vals_bin":["eA=="]},"024":{"sig":"b\u0001"}}})",
       "24=b#- next=25"},
      {R"({"templates":{"24":{"sig":"a"},"24":{"sig":"b"}}})", "24=b[] next=25"},
      // Unknown members are skipped, whatever they hold.
      {R"({"x":[1,{"y":null}],"x":1e999,"templates":{"24":{"z":-0.5,"sig":"a"}},"w":"\u00e9"})",
       "24=a[] next=25"},
      {" \t\r\n{\"templates\":{\"24\":{\"sig\":\"a\"}}} \n", "24=a[] next=25"},
      // Array forms; trailing optional members may be left out.
      {R"(["7",{"24":["a\u0001",["YQ=="]]}])", "24=a#[a] next=25"},
      {R"([null,{"24":["a"]}])", ""},
      {R"(["7",{"24":["a"]}])", "24=a[] next=25"},
      {R"(["7"])", ""},
      {R"([])", ""},
      {R"({})", ""},
      {R"({"aid":"7"})", ""},
      {R"({"templates":{}})", ""},
      // Unreadable files.
      {R"({"aid":7,"templates":{"24":{"sig":"a"}}})", ""},
      {R"({"aid":null,"templates":{"24":{"sig":"a"}}})", ""},
      {R"({"templates":null})", ""},
      {R"({"templates":[]})", ""},
      {R"({"aid":"7","aid":"7","templates":{"24":{"sig":"a"}}})", ""},
      {R"({"templates":{"24":{"sig":"a"}},"templates":{}})", ""},
      {R"({"templates":{"24":{"sig":"a","sig":"a"}}})", ""},
      {R"({"templates":{"24":{"sig":"a","last_vals_bin":[],"last_vals_bin":[]}}})", ""},
      {R"({"templates":{"24":{"last_vals_bin":[]}}})", ""},
      {R"({"templates":{"24":{"sig":null}}})", ""},
      {R"({"templates":{"24":{"sig":"a","last_vals_bin":null}}})", ""},
      {R"({"templates":{"24":{"sig":"a","last_vals_bin":["YQ==",1]}}})", ""},
      {R"({"templates":{"24":{"sig":"a","last_vals_bin":"YQ=="}}})", ""},
      // The whole file is read first: a bad template value anywhere is fatal.
      {R"({"templates":{"24":{"sig":1},"24":{"sig":"a"}}})", ""},
      {R"({"templates":{"x":{"sig":1},"24":{"sig":"a"}}})", ""},
      {R"({"templates":{"24":[]}})", ""},
      {R"({"templates":{"24":["a",[],1]}})", ""},
      {R"(["7",{"24":{"sig":"a"}},1])", ""},
      {R"({"templates":{"24":{"sig":"a"}}} x)", ""},
      {R"({"templates":{"24":{"sig":"a"}}}{})", ""},
      {"\xEF\xBB\xBF{\"templates\":{\"24\":{\"sig\":\"a\"}}}", ""},
      {R"({"templates":{"24":{"sig":"a"}})", ""},
      {"", ""},
      {deep_ok.c_str(), "24=a[] next=25"},
      {deep_bad.c_str(), ""},
  };
  for (const auto &c : cases) {
    // The input text is printed with any failure, and `EXPECT_EQ` lets the loop run every case
    // instead of stopping at the first mismatch.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(loaded(c.text), c.expect);
  }
}

TEST(RegistryParse, SameSignatureUnderTwoIdsMapsToTheLater) {
  const auto record = registry_parse(R"({"templates":{"30":{"sig":"s"},"24":{"sig":"s"}}})");
  ASSERT_TRUE(record.ok());
  // For a signature under two ids, the later member in file order wins the lookup (24), while
  // `next_tid` still follows the highest id: 30 + 1 = 31.
  EXPECT_EQ(record->tid_of("s"), 24u);
  EXPECT_EQ(record->next_tid, 31u);
}

TEST(RegistryFile, SaveCreatesDirectoriesAndLoadReadsBack) {
  TempDir dir;
  const std::string root = dir.path + "/reg";
  DeviceMap devices;
  // With no record for the id, the root directory is not even created.
  registry_save(devices, 7, root);  // no record: nothing written
  EXPECT_FALSE(fs::exists(root));

  devices[7].set_sig(24, "d.{TS}|t>\x01:\x01|").vals = ValueList{"OK", "1"};
  devices[7].name(24);
  registry_save(devices, 7, "");  // no root: nothing written
  registry_save(devices, 7, root);
  const std::string path = root + "/00/00/7.json";
  EXPECT_EQ(slurp(path), registry_serialize(7, devices[7]));
  // `umask` can only be read by setting it, so it is set to 0 and immediately restored to the
  // value returned.
  const mode_t mask = umask(0);
  umask(mask);
  // The file is created with mode 0666 and directories with 0777, each reduced by the process
  // umask.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0666 & ~mask));
  EXPECT_EQ(fs::status(root + "/00").permissions(), fs::perms(0777 & ~mask));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root + "/00/00"), fs::directory_iterator{}), 1);

  DeviceMap fresh;
  // A trailing slash on the root still reaches the same file the save wrote.
  registry_load(fresh, 7, root + "/");
  ASSERT_TRUE(fresh.contains(7));
  ASSERT_EQ(signatures(fresh.at(7)), signatures(devices[7]));
  EXPECT_EQ(fresh.at(7).find(24)->vals, (ValueList{"OK", "1"}));
  EXPECT_EQ(fresh.at(7).next_tid, 25u);
}

TEST(RegistryFile, LoadNeverOverwritesAndLeavesUnreadableFilesAlone) {
  TempDir dir;
  spit(registry_path(dir.path, 5), R"({"templates":{"40":{"sig":"x"}}})");
  DeviceMap devices;
  devices[5].next_tid = 99;
  // Because a record for 5 is already held, the load returns without reading the file, so the
  // planted `next_tid` of 99 survives.
  registry_load(devices, 5, dir.path);  // already held: the file is not read
  EXPECT_EQ(devices.at(5).next_tid, 99u);
  devices.clear();
  registry_load(devices, 5, "");
  EXPECT_TRUE(devices.empty());
  registry_load(devices, 6, dir.path);  // no file
  EXPECT_TRUE(devices.empty());
  // A non-numeric member name makes the file unreadable, so nothing is added to the map.
  spit(registry_path(dir.path, 6), R"({"templates":{"bad":{"sig":"x"}}})");
  registry_load(devices, 6, dir.path);
  EXPECT_TRUE(devices.empty());
  registry_load(devices, 5, dir.path);
  // Now that 5 is not held, the file is read and `next_tid` becomes 40 + 1.
  EXPECT_EQ(devices.at(5).next_tid, 41u);
  // A root holding a NUL byte would name another path: no file work at all.
  DeviceMap other;
  // The string is built with an explicit length of 3 so the embedded NUL stays part of the root.
  registry_load(other, 5, dir.path + std::string("\0/x", 3));
  EXPECT_TRUE(other.empty());
}

TEST(RegistryFile, UnreadableFileIsReplacedByTheNextSave) {
  TempDir dir;
  const std::string path = registry_path(dir.path, 3);
  spit(path, R"({"templates":{"24":{"sig":"a"}})");  // cut short
  FusionContext ctx;
  registry_load(ctx.devices, 3, dir.path);
  EXPECT_TRUE(ctx.devices.empty());
  // Because the failed load left no record, the encoder starts the device's template ids at 24.
  const auto u = encode_update(ctx, 3, false, "n.{TS}|a>\x01:\x01|",
                               testing_support::value_views(std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(u.tid, 24u);
  registry_save(ctx.devices, 3, dir.path);
  // The save replaces the truncated file with a complete one holding the new template and its
  // values.
  EXPECT_EQ(loaded(slurp(path)), "24=n.{TS}|a>#:#|[x,y] next=25");
}

TEST(RegistryFile, RestartContinuesTemplateIdsAndDiffBase) {
  TempDir dir;
  const std::string sig = "n.{TS}|a>\x01:\x01|";
  std::vector<std::string> vals = {"OK.C", "1"};
  {
    // The first context stands for the process before a restart. It saves after each update, so
    // the file holds the latest values, which later serve as the diff base.
    FusionContext first;
    EXPECT_EQ(encode_update(first, 8, false, sig, testing_support::value_views(vals)).cmd,
              BQ_CMD_FULL);
    registry_save(first.devices, 8, dir.path);
    vals[1] = "2";
    EXPECT_EQ(encode_update(first, 8, false, sig, testing_support::value_views(vals)).cmd,
              BQ_CMD_DIFF);
    registry_save(first.devices, 8, dir.path);
  }
  FusionContext second;
  registry_load(second.devices, 8, dir.path);
  // Reloaded values equal to the current ones make the encoder send a heartbeat instead of a full
  // packet.
  EXPECT_EQ(encode_update(second, 8, false, sig, testing_support::value_views(vals)).cmd,
            BQ_CMD_HEART);
  vals[1] = "3";
  const auto diff = encode_update(second, 8, false, sig, testing_support::value_views(vals));
  EXPECT_EQ(diff.cmd, BQ_CMD_DIFF);
  // The literal is split so the digit 3 is not taken as part of the preceding `\x01` hex escape.
  // The explicit length of 3 keeps the leading bytes exact.
  EXPECT_EQ(diff.payload, std::string("\x02\x01"
                                      "3",
                                      3));
  // A new signature continues after the loaded ids and gets 25.
  EXPECT_EQ(encode_update(second, 8, false, "other.{TS}||",
                          testing_support::value_views(std::vector<std::string>{}))
                .tid,
            25u);
}

// A writer killed at any moment leaves either the old or the new file whole.
TEST(RegistryFile, KilledWriterNeverLeavesATruncatedFile) {
  TempDir dir;
  DeviceMap small;
  small[1].set_sig(24, "s.{TS}||");
  DeviceMap big;
  // There are 2000 templates, each with a 100-byte value, so a single save of this record takes
  // long enough to be interrupted partway.
  for (uint32_t tid = 24; tid < 2024; ++tid) {
    big[1].set_sig(tid, "big." + std::to_string(tid) + ".{TS}|a>\x01:\x01|").vals =
        ValueList{std::string(100, 'v'), "1"};
  }
  registry_save(small, 1, dir.path);
  const std::string path = registry_path(dir.path, 1);

  // Several kill delays spread the kill across different points of the save sequence.
  for (const int delay_us : {200, 1000, 2500, 5000, 12000, 30000}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never returns. It alternates between the large and the small record until
      // SIGKILL, so the file is mid-replacement at an unpredictable point.
      for (;;) {
        registry_save(big, 1, dir.path);
        registry_save(small, 1, dir.path);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    kill(child, SIGKILL);
    int status = 0;
    // The child is reaped before the file is read, so no write can still be in progress.
    waitpid(child, &status, 0);
    const auto record = registry_parse(slurp(path));
    ASSERT_TRUE(record.ok()) << "after " << delay_us << " us";
    const size_t n = record->size();
    // Exactly 1 or 2000 templates means the file holds one of the two records in full, never a mix
    // or a truncated tail.
    EXPECT_TRUE(n == 1 || n == 2000) << n;
  }
}

}  // namespace
}  // namespace nucore
