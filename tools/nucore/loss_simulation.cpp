/*
 * Replays a list of facts through an in-process sender and a simulated lossy channel into a
 * receiver, and counts how each packet fares. send_stream feeds the facts to one BatchSender in
 * batches, asking the refresh policy for each fact whether it must go as a FULL. It keeps one
 * packet and one device address per fact, in fact order. run_channel walks that stream with a
 * seeded generator that decides losses, bursts, reordering and duplicates. It hands the surviving
 * packets to a Receiver and checks each answer against the fact at the same index, so the stream's
 * two vectors and the facts vector must line up index for index.
 */
#include "loss_simulation.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "fact_check.hpp"
#include "json.hpp"

namespace nucore::tool {
namespace {

// splitmix64: the same sequence on every platform and library.
class Chance {
 public:
  // Equal seeds give equal sequences of draws, so a run_channel call repeats exactly for a given
  // seed.
  explicit Chance(uint64_t seed) : state_(seed) {}

  // A number in [0, 1).
  double next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // Keeps the top 53 bits and scales them by 2^-53, so the value is exact in a double and
    // strictly below 1.
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  }

 private:
  uint64_t state_;
};

// A zero or negative timestamp becomes 0 instead of wrapping to a huge unsigned value.
uint64_t clock_ms(const Fact &fact) {
  return fact.timestamp > 0 ? static_cast<uint64_t>(fact.timestamp) : 0;
}

// Number of facts handed to the sender per send call.
constexpr size_t kBatch = 512;

}  // namespace

// Table rows follow index order; fields not set keep the Channel defaults (no loss, burst 1, join
// at 0, no restart).
std::vector<Channel> standard_channels() {
  std::vector<Channel> channels(9);
  channels[0].name = "no loss";
  channels[1] = {"0.1% loss", 0.001};
  channels[2] = {"1% loss", 0.01};
  channels[3] = {"5% loss", 0.05};
  // With loss 0.01 and burst 8, run_channel starts a run with chance 0.01 / 8 and each run
  // averages 8 packets, so about 1% of the packets are lost overall.
  channels[4] = {"1% loss in bursts of 8", 0.01, 8};
  channels[5].name = "1% reordered";
  channels[5].reorder = 0.01;
  channels[6].name = "1% duplicated";
  channels[6].duplicate = 0.01;
  channels[7].name = "late join";
  channels[7].join_at = 0.5;
  channels[8].name = "receiver restart";
  channels[8].restart_at = 0.5;
  return channels;
}

std::optional<SentStream> send_stream(const std::vector<Fact> &facts, const Compressor &compressor,
                                      RefreshSettings refresh, uint64_t ctx_id,
                                      std::string &error) {
  SentStream stream;
  stream.packets.reserve(facts.size());
  stream.addresses.reserve(facts.size());
  BatchSender sender(compressor, ctx_id, "");
  RefreshPolicy policy(refresh);
  for (size_t begin = 0; begin < facts.size(); begin += kBatch) {
    const size_t end = std::min(facts.size(), begin + kBatch);
    for (size_t i = begin; i < end; ++i) {
      const uint32_t aid = device_address(facts[i]);
      // The policy is asked in fact order with each fact's own timestamp, so a device's FULLs fall
      // on the same facts whatever kBatch is.
      sender.add(facts[i], policy.next_is_full(aid, clock_ms(facts[i])));
      stream.addresses.push_back(aid);
    }
    // One failing batch discards the whole stream, including the batches already sent.
    if (!sender.send(error)) return std::nullopt;
    for (size_t i = begin; i < end; ++i) {
      // packets() is indexed from 0 within the batch just sent, hence i - begin; emplace_back
      // copies each view into an owned string.
      const std::string_view packet = sender.packets()[i - begin];
      stream.bytes += packet.size();
      stream.packets.emplace_back(packet);
    }
  }
  return stream;
}

ChannelOutcome run_channel(const Channel &channel, const SentStream &stream,
                           const std::vector<Fact> &facts, const Vocabulary &vocabulary,
                           uint64_t ctx_id, uint64_t seed) {
  ChannelOutcome outcome;
  Chance chance(seed);
  const size_t n = stream.packets.size();
  // Turns a share into a packet index: with n = 1000, a share of 0.5 gives 500. A negative share
  // gives SIZE_MAX, which no index reaches, so restart_at < 0 means no restart, and join_at 0
  // skips nothing.
  const auto at = [n](double share) {
    return share < 0 ? SIZE_MAX : static_cast<size_t>(std::floor(share * static_cast<double>(n)));
  };
  const size_t join = at(channel.join_at);
  const size_t restart = at(channel.restart_at);
  auto receiver = std::make_unique<Receiver>(ctx_id, "");

  // For each device, the current run of deliveries that did not decode correctly and the timestamp
  // of its first one.
  struct BadRun {
    uint64_t length = 0;
    uint64_t start_ms = 0;
  };
  std::unordered_map<uint32_t, BadRun> runs;
  std::string error;
  // Each delivery, duplicates and late ones included, counts once in delivered and in exactly one
  // of undecodable, wrong or correct.
  const auto deliver = [&](size_t i) {
    ++outcome.delivered;
    const auto answer = receiver->receive(stream.packets[i], error);
    bool correct = false;
    if (!answer) {
      ++outcome.undecodable;
    } else if (const auto decoded = parse_json(*answer, error);
               !decoded || decoded->find("error") != nullptr) {
      ++outcome.undecodable;
    } else if (answer_mismatch(*answer, facts[i], stream.addresses[i], vocabulary)) {
      ++outcome.wrong;
    } else {
      ++outcome.correct;
      correct = true;
    }
    // A correct delivery ends the device's run.
    BadRun &run = runs[stream.addresses[i]];
    if (correct) {
      run.length = 0;
      return;
    }
    // The post-increment makes the first bad delivery of a run record the run's start time.
    if (run.length++ == 0) run.start_ms = clock_ms(facts[i]);
    outcome.longest_bad_run = std::max(outcome.longest_bad_run, run.length);
    const uint64_t now = clock_ms(facts[i]);
    // If timestamps go backwards, the span counts as 0 s.
    const double seconds =
        now > run.start_ms ? static_cast<double>(now - run.start_ms) / 1000.0 : 0.0;
    outcome.longest_bad_seconds = std::max(outcome.longest_bad_seconds, seconds);
  };

  uint64_t burst_left = 0;
  size_t held = SIZE_MAX;  // a packet that arrives after the next one
  for (size_t i = 0; i < n; ++i) {
    // Empty packets (none from the library) are not counted as sent.
    if (stream.packets[i].empty()) continue;
    ++outcome.sent;
    // Tested before the join check, so a restart that falls before the join still replaces the
    // receiver; the new one has context ctx_id + 1 and none of the old state.
    if (i == restart) receiver = std::make_unique<Receiver>(ctx_id + 1, "");
    if (i < join) {
      ++outcome.missed;
      continue;
    }
    // Packets inside a running burst are lost without drawing from the generator.
    if (burst_left > 0) {
      --burst_left;
      ++outcome.missed;
      continue;
    }
    // The start chance is loss / burst. With loss 0.01 and burst 8, a run starts with chance
    // 0.00125 and covers this packet plus extra ones, each added with chance 7/8, for a mean
    // length of 8.
    if (channel.loss > 0 && chance.next() < channel.loss / channel.burst) {
      // A run of losses whose length is geometric with the mean burst.
      while (chance.next() < 1.0 - 1.0 / channel.burst) ++burst_left;
      ++outcome.missed;
      continue;
    }
    const bool twice = channel.duplicate > 0 && chance.next() < channel.duplicate;
    // Only one packet is held at a time; it goes out right after the next delivered packet, so it
    // arrives one place late.
    if (held == SIZE_MAX && channel.reorder > 0 && chance.next() < channel.reorder) {
      held = i;
      if (!twice) continue;
      deliver(i);  // the first copy arrives now, the second one later
      continue;
    }
    deliver(i);
    if (twice) deliver(i);
    if (held != SIZE_MAX && held != i) {
      deliver(held);
      held = SIZE_MAX;
    }
  }
  // A packet still held at the end is delivered last, so reordering alone never loses a packet.
  if (held != SIZE_MAX) deliver(held);
  return outcome;
}

}  // namespace nucore::tool
