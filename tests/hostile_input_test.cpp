// What a hostile sender can make the library do: lines past the length and
// sensor limits are refused with the usual failure results and change
// nothing, wherever they come from; what is accepted keeps one request's
// answer small.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "brenvolquist_nucore.h"
#include "codec/base64.hpp"
#include "codec/crc.hpp"
#include "framed_packet.hpp"
#include "fusion/context_table.hpp"
#include "line/decompose.hpp"
#include "request/thread_caches.hpp"

namespace nucore {
namespace {

constexpr size_t kAnswerLimit = 2u << 20;  // what one small request may answer at most

std::string frame(uint8_t cmd, uint32_t aid, uint8_t tid, std::string_view body) {
  const uint32_t route[] = {aid};
  return testing_support::framed_packet(cmd, route, tid, 1, body);
}

// A count result that is no answer, as "<n>".
std::string count_text(int32_t n) {
  std::string text(1, '<');
  text += std::to_string(n);
  text += '>';
  return text;
}

// The answer of a receive request, whatever its size.
std::string receive(uint64_t ctx_id, std::string_view packet) {
  const std::string req = R"({"ctx_id":)" + std::to_string(ctx_id) + R"(,"packet_b64":")" +
                          base64_std_encode(packet) + "\"}";
  const int32_t need = bq_fusion_decompress_json_v1(req.data(), req.size(), nullptr, 0);
  if (need >= 0) return count_text(need);
  std::string out(static_cast<size_t>(-need), '\0');
  const int32_t n = bq_fusion_decompress_json_v1(req.data(), req.size(), out.data(), out.size());
  return n == -need ? out : "<size changed>";
}

std::string send(uint64_t ctx_id, std::string_view line) {
  const std::string req =
      R"({"ctx_id":)" + std::to_string(ctx_id) + R"(,"raw_input":")" + std::string(line) + "\"}";
  std::string out(2 * line.size() + 64, '\0');
  const int32_t n = bq_fusion_run_json_v1(req.data(), req.size(),
                                          reinterpret_cast<uint8_t *>(out.data()), out.size());
  if (n <= 0) return count_text(n);
  out.resize(static_cast<size_t>(n));
  return out;
}

size_t device_count(uint64_t ctx_id) {
  const auto ctx = context_for(ctx_id, thread_context_cache());
  GuardedMutex::Hold hold(ctx->lock);
  return ctx->devices.size();
}

// A line of `sensors` segments "k<i>>OK.u:1", padded with a geohash tail to
// exactly `bytes` (when that is longer).
std::string line_of(size_t sensors, size_t bytes, std::string_view prefix = "") {
  std::string line = std::string(prefix) + "d.s.AAAAAAAB|";
  for (size_t i = 0; i < sensors; ++i) {
    line += 'k';
    line += std::to_string(i);
    line += ">OK.u:1|";
  }
  if (line.size() + 2 < bytes) {
    line += '&';
    line.append(bytes - line.size() - 1, 'g');
    line += '|';
  }
  return line;
}

std::string empty_segments(size_t bytes) {
  std::string line = "a.b.AAAAAAAB|";
  while (line.size() + 3 <= bytes) line += ">:|";
  return line;
}

TEST(HostileInput, LinesPastTheLimitsAreRefusedEverywhere) {
  const std::string err_decompose = BQ_ERR_AUTO_DECOMPOSE_FAILED;
  const std::string err_apply = BQ_ERR_RECEIVE_APPLY_FAILED;
  struct Case {
    const char *what;
    std::string line;
    bool taken;
  };
  const Case cases[] = {
      {"longest line", line_of(4, kMaxLineBytes), true},
      {"one byte longer", line_of(4, kMaxLineBytes + 1), false},
      {"most sensors", line_of(kMaxLineSensors, 0), true},
      {"one sensor more", line_of(kMaxLineSensors + 1, 0), false},
      {"most empty segments", empty_segments(13 + 3 * kMaxLineSensors), true},
      {"empty segments to 1 MB", empty_segments(1 << 20), false},
  };
  uint64_t ctx = 91000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out(8 * c.line.size() + 1024);
    const int32_t parts =
        bq_auto_decompose_input(c.line.data(), c.line.size(), out.data(), out.size());
    EXPECT_EQ(parts > 0, c.taken);
    EXPECT_EQ(line_within_limits(c.line), c.taken);

    // Sent: refused before the context is touched.
    const std::string packet = send(++ctx, "5;" + c.line.substr(0, c.line.size() - 2));
    EXPECT_EQ(packet == err_decompose, !c.taken) << packet.substr(0, 60);
    EXPECT_EQ(device_count(ctx), c.taken ? 1u : 0u);

    // Received in a FULL: refused, no template, so a HEART finds none.
    const std::string full = receive(++ctx, frame(63, 5, 24, c.line));
    const std::string heart = receive(ctx, frame(127, 5, 24, ""));
    if (c.taken) {
      EXPECT_EQ(full.substr(0, 20), R"({"__packet_meta__":{)");
      EXPECT_EQ(heart.substr(0, 20), R"({"__packet_meta__":{)");
      EXPECT_LE(heart.size(), kAnswerLimit);
    } else {
      EXPECT_EQ(full, err_apply);
      EXPECT_EQ(heart, err_apply);
      EXPECT_EQ(device_count(ctx), 0u);
    }
  }
}

TEST(HostileInput, LargestAnswerOfAcceptedLinesStaysSmall) {
  // Sensor ids of bytes the answer escapes six times over, as many sensors
  // as are taken, in the longest line taken.
  std::string line = "a.b.AAAAAAAB|";
  const size_t per = (kMaxLineBytes - line.size()) / kMaxLineSensors;
  for (size_t i = 0; i < kMaxLineSensors; ++i) line += std::string(per - 3, '\x02') + ">:|";
  ASSERT_LE(line.size(), kMaxLineBytes);
  const std::string full = receive(91100, frame(63, 5, 24, line));
  const std::string heart = receive(91100, frame(127, 5, 24, ""));
  EXPECT_EQ(heart.substr(0, 20), R"({"__packet_meta__":{)");
  EXPECT_GT(heart.size(), 6 * kMaxLineBytes - 8 * 1024);
  EXPECT_LE(heart.size(), kAnswerLimit);
}

TEST(HostileInput, DiffThatWouldGrowTheLinePastTheLimitChangesNothing) {
  // 64 sensors (128 slots, the most a DIFF carries) and a tail that brings
  // the line within 100 bytes of the limit.
  const std::string line = line_of(64, kMaxLineBytes - 100);
  ASSERT_NE(receive(91200, frame(63, 5, 24, line)).substr(0, 2), "<0");
  const std::string before = receive(91200, frame(127, 5, 24, ""));
  std::string grow(16, '\0');  // the change mask of 128 slots: slot 0 is the last byte's bit 0
  grow.back() = 1;
  grow.push_back(static_cast<char>(255));
  grow += std::string(255, 'v');
  EXPECT_EQ(receive(91200, frame(170, 5, 24, grow)), BQ_ERR_RECEIVE_APPLY_FAILED);
  EXPECT_EQ(receive(91200, frame(127, 5, 24, "")), before);

  std::string small(16, '\0');  // a change that keeps within the limit still applies
  small.back() = 1;
  small.push_back(2);
  small += "NO";
  const std::string changed = receive(91200, frame(170, 5, 24, small));
  EXPECT_NE(changed.find(R"("s1_s":"NO")"), std::string::npos);
}

// The sensor numbers of an answer in the order its keys come.
std::vector<std::string> sensor_numbers(const std::string &answer) {
  std::vector<std::string> out;
  for (size_t at = answer.find("\"s"); at != std::string::npos; at = answer.find("\"s", at + 1)) {
    const size_t end = answer.find("_id\"", at);
    if (end == std::string::npos) break;
    const std::string digits = answer.substr(at + 2, end - at - 2);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit) &&
        answer.compare(end, 4, "_id\"") == 0 && end == at + 2 + digits.size())
      out.push_back(digits);
  }
  return out;
}

TEST(HostileInput, SensorKeysComeInByteOrderForAnyCount) {
  uint64_t ctx = 91300;
  for (const size_t sensors : {1u, 9u, 10u, 11u, 99u, 100u, 101u, 110u, 999u, 1000u, 1024u}) {
    SCOPED_TRACE(sensors);
    const std::string answer = receive(++ctx, frame(63, 5, 24, line_of(sensors, 0)));
    const std::vector<std::string> numbers = sensor_numbers(answer);
    ASSERT_EQ(numbers.size(), sensors);
    std::vector<std::string> keys;
    for (const std::string &n : numbers) keys.push_back(n + "_");
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    std::vector<std::string> unique = keys;
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
    for (const std::string &n : numbers) {
      const size_t k = std::stoul(n);
      EXPECT_TRUE(k >= 1 && k <= sensors && n[0] != '0') << n;
    }
  }
}

}  // namespace
}  // namespace nucore
