// Registry files under faults: a file replaced by garbage, a directory, a
// FIFO, a device, a truncated copy or megabytes of nesting; a directory
// that cannot be created; a file size limit hit while writing; a writer
// killed at random moments. Every request still answers as it would without
// files, the in-memory state stays authoritative (the next packets are what
// the context's history says and the receiver keeps decoding), and a file
// that was good is never replaced by a damaged one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brenvolquist_nucore.h"
#include "child_output.hpp"
#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "common/byte_reader.hpp"
#include "compress_records.hpp"
#include "fact_object.hpp"
#include "frame/packet.hpp"
#include "json_quoted.hpp"
#include "line/fact_json.hpp"
#include "store/registry_file.hpp"
#include "temp_dir.hpp"

namespace nucore {
namespace {

namespace fs = std::filesystem;
using namespace test_records;
using testing_support::JsonObject;
using testing_support::line_to_fact_json;
using testing_support::TempDir;

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string &path, std::string_view text) {
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Names under root that a save left behind besides the device files.
std::vector<std::string> stray_files(const std::string &root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().ends_with(".tmp")) out.push_back(it->path().string());
  }
  return out;
}

const char *cmd_name(uint8_t cmd) {
  return cmd == BQ_CMD_FULL    ? "FULL"
         : cmd == BQ_CMD_HEART ? "HEART"
         : cmd == BQ_CMD_DIFF  ? "DIFF"
                               : "?";
}

// The answer a receiver owes for a packet that carries `line`.
std::string expected_answer(const PacketHeader &h, std::string_view line) {
  JsonObject fact = line_to_fact_json(line);
  fact.add_raw("__packet_meta__",
               R"({"base_cmd":)" + std::to_string(h.base_cmd) + R"(,"cmd":)" +
                   std::to_string(h.cmd) + R"(,"crc16_ok":true,"secure":false,"source_aid":)" +
                   std::to_string(h.source_aid) + R"(,"tid":)" + std::to_string(h.tid) +
                   R"(,"timestamp_raw":)" + std::to_string(h.timestamp_raw) + "}");
  return fact.write();
}

const RegistryFields kRegistry{2, 0, {{"celsius", "C"}, {"percent", "P"}}, {{"ok", "1"}}};

// Ids of contexts no other test uses.
uint64_t fresh_ctx() {
  static uint64_t next = 0x5a17000000;
  return ++next;
}

// One device's facts from a sender context to a receiver context, each with
// its own registry root, by fusion runs or batches and decompress requests.
class Conversation {
 public:
  Conversation(uint32_t aid, std::string send_root, std::string recv_root)
      : aid_(aid), send_root_(std::move(send_root)), recv_root_(std::move(recv_root)) {
    const std::string blob = registry_blob(kRegistry);
    compressor_ = bq_compressor_create_v1(bytes_of(blob), blob.size());
    fact_.device_id = "d" + std::to_string(aid);
    fact_.sensors = {{"t", "ok", 21.5, "celsius"}, {"h", "ok", 40.0, "percent"}};
    fact_.timestamp = 1700000000000.0;
  }
  ~Conversation() { (void)bq_compressor_free_v1(compressor_); }

  FactFields &fact() { return fact_; }

  // Both sides start over with contexts that hold nothing yet.
  void restart() {
    send_ctx_ = fresh_ctx();
    recv_ctx_ = fresh_ctx();
  }

  // Sends the current fact (its timestamp one second on) and hands the packet
  // to the receiver: "<command> <tid> ok" when the receiver's answer is the
  // sender's fact, else what went wrong.
  std::string send(bool by_batch = false) {
    fact_.timestamp += 1000;
    const std::string record = fact_record(fact_);
    std::string line(1 << 16, '\0');
    const int32_t n =
        bq_compress_fact_v1(compressor_, bytes_of(record), record.size(), line.data(), line.size());
    if (n <= 0) return "compression failed";
    line.resize(static_cast<size_t>(n));
    const auto packet = by_batch ? send_by_batch(record) : send_by_run(line);
    if (!packet) return "send failed";
    const auto read = read_packet(as_bytes(*packet));
    const PacketHeader &h = (*read).header;
    const std::string result = std::string(cmd_name(h.cmd)) + " " + std::to_string(h.tid);
    const std::string answer = receive(*packet);
    const std::string expected = expected_answer(h, line);
    return result + (answer == expected ? " ok" : " answered " + answer.substr(0, 200));
  }

 private:
  std::optional<std::string> send_by_run(const std::string &line) {
    const std::string req = "{\"ctx_id\":" + std::to_string(send_ctx_) +
                            ",\"raw_input\":" + json_quoted(std::to_string(aid_) + ";" + line) +
                            ",\"registry_root\":" + json_quoted(send_root_) + "}";
    std::string out(1 << 17, '\0');
    const int32_t n = bq_fusion_run_json_v1(req.data(), req.size(),
                                            reinterpret_cast<uint8_t *>(out.data()), out.size());
    if (n <= 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
  }

  std::optional<std::string> send_by_batch(const std::string &record) {
    std::string req;
    put_u32(req, static_cast<uint32_t>(compressor_ >> 32));
    put_u32(req, static_cast<uint32_t>(compressor_));
    put_u32(req, static_cast<uint32_t>(send_ctx_ >> 32));
    put_u32(req, static_cast<uint32_t>(send_ctx_));
    put_u32(req, 1);
    put_u32(req, static_cast<uint32_t>(send_root_.size()));
    req += send_root_;
    put_u32(req, aid_);
    req.push_back(0);
    put_u32(req, static_cast<uint32_t>(record.size()));
    req += record;
    std::string out(1 << 17, '\0');
    const int32_t n = bq_pipeline_batch_v1(bytes_of(req), req.size(),
                                           reinterpret_cast<uint8_t *>(out.data()), out.size());
    if (n <= 0) return std::nullopt;
    ByteReader reader(as_bytes(std::string_view(out.data(), static_cast<size_t>(n))));
    if (reader.u32() != 1u) return std::nullopt;
    const auto packet = reader.len_bytes();
    if (!packet || packet->empty() || !reader.at_end()) return std::nullopt;
    return std::string(*packet);
  }

  std::string receive(const std::string &packet) {
    const std::string req = "{\"ctx_id\":" + std::to_string(recv_ctx_) +
                            ",\"packet_b64\":" + json_quoted(base64_std_encode(packet)) +
                            ",\"registry_root\":" + json_quoted(recv_root_) + "}";
    std::string out(1 << 17, '\0');
    const int32_t n = bq_fusion_decompress_json_v1(req.data(), req.size(), out.data(), out.size());
    if (n <= 0) return "<" + std::to_string(n) + ">";
    out.resize(static_cast<size_t>(n));
    return out;
  }

  uint32_t aid_;
  std::string send_root_, recv_root_;
  uint64_t compressor_ = 0;
  uint64_t send_ctx_ = fresh_ctx();
  uint64_t recv_ctx_ = fresh_ctx();
  FactFields fact_;
};

// ---- Damage done to the place of a device's file ----

// Clears whatever is at path and makes its parent directory.
void clear_place(const std::string &path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::create_directories(fs::path(path).parent_path(), ec);
}

std::string good_file_text() {
  DeviceTemplates record;
  record.set_sig(24, "d.{TS}|t>\x01:\x01|").vals = ValueList{"1.C", "2"};
  record.set_sig(25, "d.{TS}|t>\x01:\x01|h>\x01:\x01|");
  return registry_serialize(7, record);
}

struct Fault {
  const char *name;
  void (*damage)(const std::string &path);
  bool rewritable;  // the next save puts a good file in its place
};

const Fault kFaults[] = {
    {"garbage",
     [](const std::string &p) {
       clear_place(p);
       static constexpr char kGarbage[] = "\x00\xff{\"templates\" not json \x80";
       spit(p, std::string_view(kGarbage, sizeof kGarbage - 1));
     },
     true},
    {"empty file",
     [](const std::string &p) {
       clear_place(p);
       spit(p, "");
     },
     true},
    {"truncated copy",
     [](const std::string &p) {
       // Half of the file as it stands (or of a good one when there is none).
       std::string text = fs::is_regular_file(p) ? slurp(p) : good_file_text();
       clear_place(p);
       spit(p, text.substr(0, text.size() / 2));
     },
     true},
    {"10 MB of nested arrays",
     [](const std::string &p) {
       clear_place(p);
       spit(p, std::string(10 << 20, '['));
     },
     true},
    {"10 MB of nesting inside a template",
     [](const std::string &p) {
       clear_place(p);
       std::string text = R"({"templates":{"24":{"sig":"a","x":)";
       for (int i = 0; i < (2 << 20); ++i) text += R"({"a":)";
       spit(p, text);
     },
     true},
    {"directory",
     [](const std::string &p) {
       clear_place(p);
       fs::create_directories(p + "/inside");
     },
     false},
    {"FIFO",
     [](const std::string &p) {
       clear_place(p);
       ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
     },
     true},
    {"link to /dev/zero",
     [](const std::string &p) {
       clear_place(p);
       fs::create_symlink("/dev/zero", p);
     },
     true},
    {"its directory is a file",
     [](const std::string &p) {
       const std::string dir = fs::path(p).parent_path().string();
       clear_place(dir);
       spit(dir, "not a directory");
     },
     false},
    {"the root is a file",
     [](const std::string &p) {
       const std::string root = fs::path(p).parent_path().parent_path().parent_path().string();
       clear_place(root);
       spit(root, "not a directory");
     },
     false},
};

TEST(RegistryFault, DamagedFilesNeverFailARequestNorOutvoteMemory) {
  for (const Fault &fault : kFaults) {
    SCOPED_TRACE(fault.name);
    TempDir dir;
    const std::string send_root = dir.path() + "/send", recv_root = dir.path() + "/recv";
    constexpr uint32_t kAid = 1234567;
    const std::string send_file = registry_path(send_root, kAid);
    const std::string recv_file = registry_path(recv_root, kAid);
    const auto damage = [&] {
      fault.damage(send_file);
      fault.damage(recv_file);
    };
    Conversation c(kAid, send_root, recv_root);

    // Damaged before the first request: nothing loads, both sides start fresh.
    damage();
    EXPECT_EQ(c.send(), "FULL 24 ok");
    // Damaged while the contexts hold the device: memory decides.
    damage();
    c.fact().sensors[0].value = 22.0;
    EXPECT_EQ(c.send(true), "DIFF 24 ok");
    damage();
    EXPECT_EQ(c.send(), "HEART 24 ok");
    EXPECT_EQ(c.send(true), "HEART 24 ok");
    c.fact().sensors[1].value = 41.0;
    EXPECT_EQ(c.send(), "DIFF 24 ok");
    c.fact().sensors.pop_back();
    EXPECT_EQ(c.send(true), "FULL 25 ok");
    c.fact().sensors[0].value = 23.0;
    EXPECT_EQ(c.send(), "DIFF 25 ok");
    EXPECT_TRUE(stray_files(dir.path()).empty());

    // Fresh contexts on both sides: they continue from the files when the
    // damage could be written over, and start over otherwise.
    c.restart();
    if (fault.rewritable) {
      EXPECT_TRUE(registry_parse(slurp(send_file)).ok());
      EXPECT_TRUE(registry_parse(slurp(recv_file)).ok());
      EXPECT_EQ(c.send(), "HEART 25 ok");
      c.fact().sensors[0].value = 24.0;
      EXPECT_EQ(c.send(true), "DIFF 25 ok");
    } else {
      EXPECT_EQ(c.send(), "FULL 24 ok");
      EXPECT_EQ(c.send(true), "HEART 24 ok");
    }
    EXPECT_TRUE(stray_files(dir.path()).empty());
  }
}

// A child process whose file size limit stops a save half-way: the write
// fails with EFBIG (SIGXFSZ ignored), the device's earlier file stays as it
// was, and the requests go on from memory.
TEST(RegistryFault, SizeLimitHitWhileWritingKeepsTheEarlierFile) {
  TempDir dir;
  const std::string send_root = dir.path() + "/send", recv_root = dir.path() + "/recv";
  constexpr uint32_t kAid = 42;
  const std::string send_file = registry_path(send_root, kAid);
  const std::string recv_file = registry_path(recv_root, kAid);

  const auto reported = testing_support::child_output([&] {
    std::string problems;
    const auto expect = [&](bool ok, const std::string &what) {
      if (!ok) problems += what + "\n";
    };
    const auto expect_sent = [&](const std::string &got, const std::string &want) {
      expect(got == want, "sent " + got + ", wanted " + want);
    };
    signal(SIGXFSZ, SIG_IGN);
    Conversation c(kAid, send_root, recv_root);
    expect_sent(c.send(), "FULL 24 ok");
    const std::string send_before = slurp(send_file), recv_before = slurp(recv_file);
    expect(registry_parse(send_before).ok() && registry_parse(recv_before).ok(),
           "first files unreadable");

    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit unlimited = limit;
    limit.rlim_cur = std::max(send_before.size(), recv_before.size()) + 100;
    expect(setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit");
    // A new template with a long message: both files would outgrow the limit.
    c.fact().msg = std::string(6000, 'm');
    expect_sent(c.send(), "FULL 25 ok");
    expect_sent(c.send(true), "HEART 25 ok");
    c.fact().sensors[0].value = 30.0;
    expect_sent(c.send(true), "DIFF 25 ok");
    expect_sent(c.send(), "HEART 25 ok");
    expect(slurp(send_file) == send_before, "sender's earlier file changed");
    expect(slurp(recv_file) == recv_before, "receiver's earlier file changed");
    expect(stray_files(dir.path()).empty(), "temporary file left behind");

    // Room again: the next save writes the whole state.
    expect(setrlimit(RLIMIT_FSIZE, &unlimited) == 0, "setrlimit");
    c.fact().sensors[0].value = 31.0;
    expect_sent(c.send(), "DIFF 25 ok");
    for (const auto &file : {send_file, recv_file}) {
      const auto record = registry_parse(slurp(file));
      expect(record && record->size() == 2, "file after the limit: " + file);
    }
    c.restart();
    expect_sent(c.send(true), "HEART 25 ok");

    return problems;
  });
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(*reported, "");
}

// A sender process killed at random moments in a loop of fusion runs, each
// rewriting a large device file: the file always loads whole, and a fresh
// context goes on from whichever state it holds.
TEST(RegistryFault, SenderKilledWhileSavingLeavesAFileToContinueFrom) {
  TempDir dir;
  const std::string root = dir.path() + "/reg";
  constexpr uint32_t kAid = 5;
  const std::string path = registry_path(root, kAid);
  // 200 long templates (ids 24..223), so every save writes some 200 kB.
  DeviceMap big;
  for (uint32_t tid = 24; tid < 224; ++tid) {
    big[kAid]
        .set_sig(tid, "big" + std::to_string(tid) + std::string(900, 'x') + ".{TS}|a>\x01:\x01|")
        .vals = ValueList{"1.C", std::to_string(tid)};
  }
  registry_save(big, kAid, root);
  ASSERT_TRUE(fs::exists(path));

  const auto line = [](int64_t value, uint64_t ts) {
    std::string bytes;
    for (int shift = 40; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(ts >> shift));
    std::string out = "k5." + base64_url_encode(bytes) + "|a>1.C:";
    base62_append(value, out);
    return out + "|";
  };
  const auto run = [&](uint64_t ctx_id, const std::string &raw) -> std::string {
    const std::string req = "{\"ctx_id\":" + std::to_string(ctx_id) +
                            ",\"raw_input\":" + json_quoted(raw) +
                            ",\"src_aid\":5,\"registry_root\":" + json_quoted(root) + "}";
    uint8_t out[512];
    const int32_t n = bq_fusion_run_json_v1(req.data(), req.size(), out, sizeof out);
    if (n <= 0) return "failed " + std::to_string(n);
    return std::string(cmd_name(out[0])) + " " + std::to_string(out[6]);
  };

  std::mt19937 rng(20240611);
  int continued = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const uint64_t child_ctx = fresh_ctx();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each run changes the value, so each rewrites the file.
      for (int64_t i = 1;; ++i)
        (void)run(child_ctx, line(i, 1700000000000 + static_cast<uint64_t>(i)));
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    const auto record = registry_parse(slurp(path));
    ASSERT_TRUE(record.ok());
    for (uint32_t tid = 24; tid < 224; ++tid) {
      const Template *loaded = record->find(tid);
      ASSERT_NE(loaded, nullptr) << tid;
      ASSERT_EQ(loaded->sig, big[kAid].find(tid)->sig);
    }
    const uint64_t ctx = fresh_ctx();
    const Template *ours = record->find(224);
    if (record->size() == 200) {
      // Killed before the device's own template was ever saved.
      EXPECT_EQ(run(ctx, line(-1000 - round, 1800000000000)), "FULL 224");
      continue;
    }
    ASSERT_EQ(record->size(), 201u);
    ASSERT_TRUE(ours != nullptr && ours->vals.has_value());
    ASSERT_EQ(ours->vals->size(), 2u);
    // The stored value again is nothing new; one no run has sent yet is a DIFF.
    const std::string again = "k5.AAAAAAAA|a>1.C:" + std::string((*ours->vals)[1]) + "|";
    EXPECT_EQ(run(ctx, again), "HEART 224");
    EXPECT_EQ(run(ctx, line(-2000 - round, 1800000000000)), "DIFF 224");
    ++continued;
  }
  EXPECT_GT(continued, 0);
}

}  // namespace
}  // namespace nucore
