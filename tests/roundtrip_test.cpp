// Lines sent through the run request come back from the decompress request
// as the fact they describe, over long random sequences of evolving devices
// and across restarts with registry files on both sides.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "brenvolquist_nucore.h"
#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "frame/packet.hpp"
#include "json_quoted.hpp"

namespace nucore {
namespace {

// Each device has this many sensor slots; a slot's present flag decides whether it is written, so
// a line carries zero to four sensors.
constexpr size_t kSensorPool = 4;
// Index 0 of each table means the tail is absent: line_of and expected_answer emit a tail only for
// a nonzero index, so the empty first entry is never written.
const char *const kGeohashes[] = {"", "u4pruydqqvj", "gcpvj0"};
const char *const kUrls[] = {"", "example.com/a?b=c", "sensors.test/x"};
const char *const kMessages[] = {"", "hello", "caf\xc3\xa9 \"quoted\" \\ text"};

// value is fixed point: expected_answer divides by 10000, so 12345 is expected back as 1.2345,
// while line_of writes the integer in base62.
struct Sensor {
  std::string id;
  std::string state;
  std::string unit;
  int64_t value = 0;
  bool present = false;
};

// One device as the sender sees it; the line and the expected fact both
// derive from it.
struct DeviceModel {
  // aid never appears in line_of's text; run sends it either as src_aid or as a prefix before ';'.
  uint32_t aid = 0;
  std::string id;
  std::string state = "ON";
  std::array<Sensor, kSensorPool> sensors;
  size_t geohash = 0, url = 0, msg = 0;
  // evolve only ever increases ts, by 1 to 120000 per step.
  uint64_t ts = 1700000000000;
  // The expected answer ignores this flag, so it checks that the message tail's closing bar is
  // optional.
  bool trailing_bar = true;
};

// Writes the low 48 bits of ts as six bytes, most significant first, then base64url, giving eight
// characters; higher bits are dropped. For example, ts 1 gives bytes 00 00 00 00 00 01 and the
// text AAAAAAAB.
std::string ts_text(uint64_t ts) {
  std::string bytes;
  for (int shift = 40; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(ts >> shift));
  return base64_url_encode(bytes);
}

// Sensors are written in slot order, which is also the order expected_answer numbers them s1, s2
// and so on, skipping absent slots.
std::string line_of(const DeviceModel &d) {
  std::string line = d.id + "." + d.state + "." + ts_text(d.ts) + "|";
  for (const Sensor &s : d.sensors) {
    if (!s.present) continue;
    line += s.id + ">" + s.state + "." + s.unit + ":";
    base62_append(s.value, line);
    line += "|";
  }
  if (d.geohash != 0) line += std::string("&") + kGeohashes[d.geohash] + "|";
  if (d.url != 0) line += "#" + base64_url_encode(kUrls[d.url]) + "|";
  // Only the message tail may end without a bar.
  if (d.msg != 0) line += "@" + base64_url_encode(kMessages[d.msg]) + (d.trailing_bar ? "|" : "");
  return line;
}

// JSON texts written independently of the library's writer (strings: json_quoted).
std::string number(double v) {
  // Fixed notation in the shortest form that reads back exactly; to_chars gives "3" for 3.0, so
  // ".0" is added to make it "3.0".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Keys are kept in byte order by std::map, and the packet metadata is read back from the header
// bytes: command from byte 0, tid from byte 6, and the timestamp from bytes 7 to 12.
std::string expected_answer(const DeviceModel &d, std::string_view packet) {
  std::map<std::string, std::string> members;  // byte order of the keys
  members["id"] = json_quoted(d.id);
  members["s"] = json_quoted(d.state);
  members["t_raw"] = std::to_string(d.ts);
  size_t n = 0;
  for (const Sensor &s : d.sensors) {
    if (!s.present) continue;
    const std::string key = "s" + std::to_string(++n);
    members[key + "_id"] = json_quoted(s.id);
    members[key + "_s"] = json_quoted(s.state);
    members[key + "_u"] = json_quoted(s.unit);
    members[key + "_v"] = number(static_cast<double>(s.value) / 10000.0);
  }
  if (d.geohash != 0) members["geohash"] = json_quoted(kGeohashes[d.geohash]);
  if (d.url != 0) members["url"] = json_quoted(std::string("https://") + kUrls[d.url]);
  if (d.msg != 0) members["msg"] = json_quoted(kMessages[d.msg]);
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(packet[i]); };
  uint64_t ts = 0;
  for (size_t i = 7; i < 13; ++i) ts = ts << 8 | byte(i);
  members["__packet_meta__"] =
      R"({"base_cmd":)" + std::to_string(byte(0)) + R"(,"cmd":)" + std::to_string(byte(0)) +
      R"(,"crc16_ok":true,"secure":false,"source_aid":)" + std::to_string(d.aid) + R"(,"tid":)" +
      std::to_string(byte(6)) + R"(,"timestamp_raw":)" + std::to_string(ts) + "}";
  std::string out = "{";
  // A size above 1 means a member already follows the "{", so every member except the first gets a
  // leading comma.
  for (const auto &[k, v] : members) out += (out.size() > 1 ? "," : "") + json_quoted(k) + ":" + v;
  return out + "}";
}

struct Side {
  uint64_t ctx_id;
  std::string root;  // empty: memory only
};

struct Counts {
  size_t full = 0, heart = 0, diff = 0, no_sensors = 0;
  // try_emplace keeps only the first command seen for each device, so a phase can tell whether a
  // device resumed without a FULL.
  std::map<uint32_t, uint8_t> first_cmd;  // per device, in this phase
};

// root is inserted without escaping, so it must be a path that needs no JSON escapes.
std::string root_member(const std::string &root) {
  return root.empty() ? "" : R"(,"registry_root":")" + root + "\"";
}

// One evolving population of devices, sent and received step by step.
class Population {
 public:
  // Addresses start at 1000 and are 7919 apart, so device 2 gets 16838. Sensor ids are st, sh, sl
  // and sp, and units are C, P, n and empty. Each sensor starts present with probability one half.
  // All draws come from the seed, so a seed always yields the same run.
  Population(uint32_t seed, size_t devices) : rng_(seed) {
    for (size_t k = 0; k < devices; ++k) {
      DeviceModel d;
      d.aid = static_cast<uint32_t>(1000 + k * 7919);
      d.id = "node" + std::to_string(k);
      for (size_t j = 0; j < kSensorPool; ++j) {
        Sensor &s = d.sensors[j];
        s.id = std::string("s") + "thlp"[j];
        s.state = "OK";
        s.unit = j == 3 ? "" : std::string("CPn").substr(j, 1);
        s.value = random_value();
        s.present = pick(2) == 0;
      }
      d.geohash = pick(3);
      devices_.push_back(d);
    }
  }

  // Runs steps through sender and receiver; false at the first mismatch.
  void run(size_t steps, const Side &sender, const Side &receiver, Counts &counts) {
    // Each step picks a device at random, changes it, sends its line through the sender's context
    // and decodes the packet in the receiver's. A failed ASSERT returns from run at that step, and
    // the caller carries on.
    for (size_t step = 0; step < steps; ++step) {
      DeviceModel &d = devices_[pick(devices_.size())];
      evolve(d);
      const std::string line = line_of(d);
      std::string req = R"({"ctx_id":)" + std::to_string(sender.ctx_id) + R"(,"raw_input":)";
      // The address comes either from src_aid or from the line's prefix.
      if (pick(2) == 0) {
        req += json_quoted(line) + R"(,"src_aid":)" + std::to_string(d.aid);
      } else {
        req += json_quoted(std::to_string(d.aid) + ";" + line);
      }
      req += root_member(sender.root) + "}";
      std::string packet(4096, '\0');
      const int32_t n = bq_fusion_run_json_v1(
          req.data(), req.size(), reinterpret_cast<uint8_t *>(packet.data()), packet.size());
      ASSERT_GT(n, 0) << req;
      packet.resize(static_cast<size_t>(n));

      // The packet travels in standard base64, not the url-safe alphabet the line uses.
      const std::string dreq = R"({"ctx_id":)" + std::to_string(receiver.ctx_id) +
                               R"(,"packet_b64":")" + base64_std_encode(packet) + "\"" +
                               root_member(receiver.root) + "}";
      std::string answer(8192, '\0');
      const int32_t m =
          bq_fusion_decompress_json_v1(dreq.data(), dreq.size(), answer.data(), answer.size());
      ASSERT_GT(m, 0) << dreq;
      answer.resize(static_cast<size_t>(m));
      ASSERT_EQ(answer, expected_answer(d, packet)) << "step " << step << " line " << line;

      const auto cmd = static_cast<uint8_t>(packet[0]);
      counts.full += cmd == BQ_CMD_FULL;
      counts.heart += cmd == BQ_CMD_HEART;
      counts.diff += cmd == BQ_CMD_DIFF;
      counts.first_cmd.try_emplace(d.aid, cmd);
      bool any = false;
      for (const Sensor &s : d.sensors) any |= s.present;
      counts.no_sensors += !any;
    }
  }

 private:
  // Draws uniformly from 0 to n-1; n must be at least 1.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  int64_t random_value() {
    switch (pick(4)) {
      case 0:
        return static_cast<int64_t>(pick(1000));
      case 1:
        return -static_cast<int64_t>(pick(1000000));
      case 2:
        // Shifting right by one keeps the draw within int64's positive range, so negating it
        // cannot overflow.
        return static_cast<int64_t>(rng_() >> 1) * (pick(2) == 0 ? 1 : -1);
      default:
        return static_cast<int64_t>(pick(100000000));
    }
  }

  // Time always moves. Out of 100 draws: 25 change nothing else, 45 change values, 10 change a
  // state text, 8 toggle a sensor, 9 change a tail (index 0 removes it) and 3 flip the device
  // state.
  void evolve(DeviceModel &d) {
    d.ts += 1 + pick(120000);
    d.trailing_bar = pick(2) == 0;
    const size_t what = pick(100);
    if (what < 25) return;  // nothing but the time: HEART
    if (what < 70) {        // a few values: DIFF
      for (size_t k = 1 + pick(3); k > 0; --k) d.sensors[pick(kSensorPool)].value = random_value();
    } else if (what < 80) {  // a state-and-unit text is a value too
      Sensor &s = d.sensors[pick(kSensorPool)];
      s.state = pick(2) == 0 ? "OK" : "WARN";
    } else if (what < 88) {  // a sensor comes or goes: new signature
      Sensor &s = d.sensors[pick(kSensorPool)];
      s.present = !s.present;
    } else if (what < 97) {  // tails are part of the signature
      switch (pick(3)) {
        case 0:
          d.geohash = pick(3);
          break;
        case 1:
          d.url = pick(3);
          break;
        default:
          d.msg = pick(3);
          break;
      }
    } else {
      d.state = d.state == "ON" ? "OFF" : "ON";
    }
  }

  std::mt19937_64 rng_;
  std::vector<DeviceModel> devices_;
};

// The directory is named from the tag and the process id; it is only removed here (at construction
// and destruction), never created.
class TempDir {
 public:
  explicit TempDir(const char *tag) {
    path_ = std::filesystem::temp_directory_path() /
            ("nucore_roundtrip_" + std::string(tag) + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  [[nodiscard]] std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The thresholds check that 8000 steps over 40 devices exercised every packet kind and lines
// without sensors.
TEST(RoundTrip, EvolvingDevicesInMemory) {
  Population population(20240611, 40);
  Counts counts;
  population.run(8000, {9100, ""}, {9101, ""}, counts);
  EXPECT_GT(counts.full, 300u);
  EXPECT_GT(counts.heart, 1000u);
  EXPECT_GT(counts.diff, 2000u);
  EXPECT_GT(counts.no_sensors, 10u);
}

TEST(RoundTrip, RestartsWithRegistryFiles) {
  TempDir sender_dir("send"), receiver_dir("recv");
  const std::string s = sender_dir.str(), r = receiver_dir.str();
  Population population(77, 15);
  Counts warm;
  // The warm-up writes registry files on both sides, so later phases have signatures to resume
  // from.
  population.run(600, {9200, s}, {9201, r}, warm);
  // The receiver restarts, then the sender, then both: new contexts, same
  // directories. Devices carry on with HEART and DIFF where their signature
  // is known from the files.
  const std::pair<Side, Side> phases[] = {
      {{9200, s}, {9202, r}},
      {{9203, s}, {9202, r}},
      {{9204, s}, {9205, r}},
  };
  // Fresh Counts per phase make first_cmd hold each device's first command after the restart;
  // resumed counts the devices whose first packet was not a FULL.
  for (const auto &[sender, receiver] : phases) {
    Counts counts;
    population.run(500, sender, receiver, counts);
    size_t resumed = 0;
    for (const auto &[aid, cmd] : counts.first_cmd) resumed += cmd != BQ_CMD_FULL;
    EXPECT_GT(resumed, 3u);
    EXPECT_GT(counts.diff, 100u);
  }
}

TEST(RoundTrip, ParallelContexts) {
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      Population population(1000 + t, 10);
      Counts counts;
      // Each thread uses its own pair of context ids, so no context is shared between threads.
      population.run(1500, {9300 + 2 * uint64_t{t}, ""}, {9301 + 2 * uint64_t{t}, ""}, counts);
      EXPECT_GT(counts.diff, 300u);
    });
  }
  for (auto &th : threads) th.join();
}

// Gateways run their senders and receivers on threads with small stacks;
// no call may need more than a small part of one.
TEST(RoundTrip, ThreadWithASmallStack) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The stack is 64 KiB.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes.
  const auto body = [](void *) -> void * {
    Population population(31, 6);
    Counts counts;
    population.run(400, {9400, ""}, {9401, ""}, counts);
    EXPECT_GT(counts.diff, 50u);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, nullptr), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

}  // namespace
}  // namespace nucore
