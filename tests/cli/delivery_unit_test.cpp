// The refresh policy, its positions kept in a registry root, and the loss
// simulation that measures what the policy buys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "fact_source.hpp"
#include "loss_simulation.hpp"
#include "refresh_policy.hpp"
#include "registry_root.hpp"
#include "temp_dir.hpp"

namespace nucore::tool {
namespace {

using testing_support::TempDir;

// Contexts live as long as the process: every run takes fresh ones.
uint64_t fresh_contexts(uint64_t count) {
  // The counter is shared by every call. Each call reserves `count` consecutive contexts and
  // returns the first of them. From 1000, fresh_contexts(1) returns 1000, then fresh_contexts(2)
  // returns 1001 and leaves 1003 for the next call.
  static uint64_t next = 1000;
  next += count;
  return next - count;
}

// Each case sends packets for device 7, step_ms apart from 1,000,000 ms, and records which ones
// the policy forces to be FULL. With {3, 0} the first packet only opens the interval, three more
// pass, and the fifth is forced; after that every fourth is forced. With {0, 5} the sixth packet,
// 5000 ms after the first, is forced.
TEST(RefreshPolicy, ForcesAFullAfterPacketsOrTime) {
  struct Case {
    RefreshSettings settings;
    uint64_t step_ms;      // between two packets
    std::string expected;  // F: forced FULL, .: not; the first packet starts the interval
  };
  // {0, 0} never forces, even at 1000 s steps. {100, 0} with zero steps reaches neither limit in
  // ten packets.
  const Case cases[] = {
      {{3, 0}, 1000, "....F...F.."},  // 3 packets without a FULL, then one
      {{1, 0}, 1000, "..F.F.F"},
      {{0, 5}, 1000, ".....F....F"},  // 5 s after the first packet, then after the FULL
      {{3, 2}, 1000, "..F.F.F"},      // the earlier of the two
      {{0, 0}, 1000000, "......"},    // off
      {{100, 0}, 0, ".........."},
  };
  for (const Case &c : cases) {
    RefreshPolicy policy(c.settings);
    std::string got;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      got += policy.next_is_full(7, 1000000 + i * c.step_ms) ? 'F' : '.';
    }
    EXPECT_EQ(got, c.expected) << c.settings.packets << " packets, " << c.settings.seconds << " s";
  }
}

// Devices 1 and 2 alternate under {2, 0}. Each device keeps its own count, so both of their fourth
// packets are forced ("......FF"), not the fourth packet overall.
TEST(RefreshPolicy, DevicesCountApartAndAFullOfTheCallerRestarts) {
  RefreshPolicy policy({2, 0});
  std::string got;
  for (int i = 0; i < 4; ++i) {
    got += policy.next_is_full(1, 0) ? 'F' : '.';
    got += policy.next_is_full(2, 0) ? 'F' : '.';
  }
  EXPECT_EQ(got, "......FF");
  // Passing full_anyway returns true and restarts device 1's count, so two plain packets follow
  // before the next forced one.
  EXPECT_TRUE(policy.next_is_full(1, 0, /*full_anyway=*/true));  // e.g. --strategy full
  EXPECT_FALSE(policy.next_is_full(1, 0));
  EXPECT_FALSE(policy.next_is_full(1, 0));
  EXPECT_TRUE(policy.next_is_full(1, 0));
  // With refresh off, a FULL the caller asks for is still reported, but none is ever forced.
  RefreshPolicy off({0, 0});
  EXPECT_TRUE(off.next_is_full(1, 0, true));
  EXPECT_FALSE(off.next_is_full(1, 0));
}

// The state starts with no packets counted and the last FULL at 10,000 ms, and the settings ask
// for a FULL every second. Going back to 5000 does not move the start: 10,999 is still not due and
// 11,000 is exactly 1000 ms later. refresh_due then records the FULL, as the two checks after it
// show.
TEST(RefreshPolicy, AClockGoingBackwardsCountsAsNoTime) {
  RefreshState state{0, 10000};
  const RefreshSettings settings{0, 1};
  EXPECT_FALSE(refresh_due(settings, state, 5000));
  EXPECT_FALSE(refresh_due(settings, state, 10999));
  EXPECT_TRUE(refresh_due(settings, state, 11000));
  EXPECT_EQ(state.last_full_ms, 11000u);
  EXPECT_EQ(state.packets_since_full, 0u);
}

// The largest 32-bit address gets packets at 5, 6 and 6. The first opens the interval, so two are
// counted since the FULL at 5. Device 9 is saved too.
TEST(RefreshPositions, SurviveARestartAndRefuseABrokenFile) {
  TempDir dir;
  RefreshPolicy before({3, 0});
  (void)before.next_is_full(4294967295u, 5);  // starts the interval
  (void)before.next_is_full(4294967295u, 6);
  (void)before.next_is_full(4294967295u, 6);
  (void)before.next_is_full(9, 7);
  ASSERT_EQ(save_refresh_positions(dir.path(), before), std::nullopt);
  RefreshPolicy after({3, 0});
  // After loading, the counts carry on rather than restart: the packet at 8 is the third counted
  // and not forced, and the one at 9 is forced.
  ASSERT_EQ(load_refresh_positions(dir.path(), after), std::nullopt);
  EXPECT_EQ(after.devices().at(4294967295u).packets_since_full, 2u);
  EXPECT_EQ(after.devices().at(4294967295u).last_full_ms, 5u);
  EXPECT_FALSE(after.next_is_full(4294967295u, 8));
  EXPECT_TRUE(after.next_is_full(4294967295u, 9));

  // The broken files give too few fields, too many fields, a non-number, and an address one past
  // the 32-bit range. Each must be refused with a message that names the file, its first line and
  // the expected "aid packets ms" layout.
  for (const char *broken : {"1 2\n", "1 2 3 4\n", "x 2 3\n", "4294967296 0 0\n"}) {
    std::ofstream(dir.path() + "/nucore-refresh") << broken;
    RefreshPolicy policy;
    const auto problem = load_refresh_positions(dir.path(), policy);
    ASSERT_TRUE(problem) << broken;
    EXPECT_NE(problem->find("nucore-refresh:1: not \"aid packets ms\""), std::string::npos);
  }
  RefreshPolicy none;
  // A root with no positions file is no error, and the policy is left empty.
  EXPECT_EQ(load_refresh_positions(dir.path() + "/missing", none), std::nullopt);
}

// The missing parents a and b are created. A second call for the same role, even with a trailing
// slash, is accepted. The other role is refused because of the marker.
TEST(RegistryRoot, IsCreatedMarkedAndKeptToItsRole) {
  TempDir dir;
  const std::string root = dir.path() + "/a/b";
  EXPECT_EQ(prepare_registry_root(root, RegistryRole::kReceiver), std::nullopt);
  EXPECT_EQ(prepare_registry_root(root + "/", RegistryRole::kReceiver), std::nullopt);
  const auto refused = prepare_registry_root(root, RegistryRole::kSender);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("it holds a receiver's state"), std::string::npos) << *refused;
  // Nothing but the marker is left behind.
  size_t files = 0;
  // The refused call must leave the root holding only its role marker.
  for (const auto &entry : std::filesystem::directory_iterator(root)) {
    EXPECT_EQ(entry.path().filename(), "nucore-role");
    ++files;
  }
  EXPECT_EQ(files, 1u);
  std::ofstream(dir.path() + "/file") << "x";
  // A regular file as the root, a path through a file, and an empty path are each refused with a
  // message.
  EXPECT_TRUE(prepare_registry_root(dir.path() + "/file", RegistryRole::kSender));
  EXPECT_TRUE(prepare_registry_root(dir.path() + "/file/sub", RegistryRole::kSender));
  EXPECT_TRUE(prepare_registry_root("", RegistryRole::kSender));
}

std::vector<Fact> all_facts(FactSource &source, size_t most = SIZE_MAX) {
  std::vector<Fact> facts;
  // The size is checked before next() is called, so no fact is read and then dropped once `most`
  // is reached.
  for (Fact fact; facts.size() < most && source.next(fact);) facts.push_back(std::move(fact));
  // A source that stopped on an error, rather than at its end, fails here.
  EXPECT_EQ(source.error(), "");
  return facts;
}

class LossSimulation : public ::testing::Test {
 protected:
  void SetUp() override {
    // 5 devices and 3000 facts, which the tests below rely on: 600 packets per device, 3000 sent.
    // The plain stream never refreshes, and the refreshed one forces a FULL after 20 packets. Each
    // stream gets its own context.
    auto source = simulated_fleet(5, 3000, 9);
    facts_ = all_facts(*source);
    plain_ = *send_stream(facts_, compressor_, {0, 0}, fresh_contexts(1), error_);
    refreshed_ = *send_stream(facts_, compressor_, {20, 0}, fresh_contexts(1), error_);
  }

  ChannelOutcome run(const Channel &channel, const SentStream &stream) {
    // Each run takes two fresh contexts, so no run reuses a context from another run.
    return run_channel(channel, stream, facts_, default_vocabulary(), fresh_contexts(2), 3);
  }

  Compressor compressor_{default_vocabulary()};
  std::string error_;
  std::vector<Fact> facts_;
  SentStream plain_, refreshed_;
};

// Both streams decode all 3000 facts on a clean channel. At a duplicate rate of 0.1, more than
// 3200 arrive and every one decodes correctly.
TEST_F(LossSimulation, ACleanOrRepeatingChannelDecodesEveryFact) {
  for (const SentStream *stream : {&plain_, &refreshed_}) {
    Channel clean{"clean"};
    ChannelOutcome o = run(clean, *stream);
    EXPECT_EQ(o.sent, 3000u);
    EXPECT_EQ(o.correct, 3000u);
    Channel repeating{"duplicates"};
    repeating.duplicate = 0.1;
    o = run(repeating, *stream);
    EXPECT_GT(o.delivered, 3200u);
    EXPECT_EQ(o.correct, o.delivered);
  }
}

// A receiver that joins halfway, or restarts halfway, is tested with and without refresh.
TEST_F(LossSimulation, ALateOrRestartedReceiverRecoversWithinTheInterval) {
  Channel late{"late"};
  late.join_at = 0.5;
  Channel restart{"restart"};
  restart.restart_at = 0.5;
  for (const Channel &channel : {late, restart}) {
    // Without refresh, all 1500 facts after the midpoint fail to decode. The late receiver has
    // none correct, while the restarted one kept the 1500 before the restart.
    const ChannelOutcome off = run(channel, plain_);
    EXPECT_EQ(off.undecodable, 1500u) << channel.name;
    EXPECT_EQ(off.correct, channel.name == "late" ? 0u : 1500u);
    const ChannelOutcome on = run(channel, refreshed_);
    // With refresh, nothing decodes wrongly. Each device is undecodable only until its next forced
    // FULL: at most 20 in a row, and at most 20 for each of the 5 devices.
    EXPECT_EQ(on.wrong, 0u) << channel.name;
    EXPECT_GT(on.undecodable, 0u) << channel.name;
    EXPECT_LE(on.longest_bad_run, 20u) << channel.name;  // 600 packets per device
    EXPECT_LE(on.undecodable, 5u * 20u) << channel.name;
  }
}

// At 5% loss, the plain stream turns losses into wrong facts. The refreshed stream has the same
// losses, but never undecodable facts, and its bad runs are shorter.
TEST_F(LossSimulation, LossesGiveWrongFactsThatTheRefreshEnds) {
  Channel lossy{"lossy"};
  lossy.loss = 0.05;
  const ChannelOutcome off = run(lossy, plain_);
  const ChannelOutcome on = run(lossy, refreshed_);
  EXPECT_EQ(off.missed, on.missed);  // the same chance for both
  EXPECT_GT(off.missed, 100u);
  EXPECT_GT(off.wrong, 0u);
  EXPECT_EQ(on.undecodable, 0u);
  // A lost FULL can stretch a run to two intervals, no further in practice.
  EXPECT_LE(on.longest_bad_run, 2u * 21u);
  EXPECT_GT(off.longest_bad_run, on.longest_bad_run);
}

// The recorded room-climate readings, or the small sample when they are absent.
std::string room_climate_data() {
  // NUCORE_DATA_DIR overrides the data directory. Otherwise the path is built on
  // NUCORE_SOURCE_DIR, which the build must define. If the full recording is absent, the small
  // sample is used.
  const char *dir = std::getenv("NUCORE_DATA_DIR");
  const std::string full = std::string(dir != nullptr ? dir : NUCORE_SOURCE_DIR "/../shared/data") +
                           "/room_climate_location_A_m01-21.csv";
  if (std::filesystem::exists(full)) return full;
  return NUCORE_SOURCE_DIR "/tests/cli/data/room_climate_sample.csv";
}

// The default refresh may add at most 10% to the bytes sent. A receiver joining halfway must see
// no wrong facts and at most kDefaultRefresh.packets bad facts in a row. Every delivered fact must
// be either correct or undecodable.
TEST(LossSimulationOnRecordedData, TheDefaultRefreshCostsAtMostATenthAndRecovers) {
  std::string error;
  auto source = room_climate_csv(room_climate_data(), error);
  ASSERT_TRUE(source) << error;
  // The first 20,000 readings keep the test short under the sanitizers.
  const std::vector<Fact> facts = all_facts(*source, 20000);
  Compressor compressor(default_vocabulary());
  const auto plain = send_stream(facts, compressor, {0, 0}, fresh_contexts(1), error);
  const auto refreshed = send_stream(facts, compressor, kDefaultRefresh, fresh_contexts(1), error);
  ASSERT_TRUE(plain && refreshed) << error;
  EXPECT_LE(static_cast<double>(refreshed->bytes), 1.10 * static_cast<double>(plain->bytes));
  Channel late{"late"};
  late.join_at = 0.5;
  const ChannelOutcome o =
      run_channel(late, *refreshed, facts, default_vocabulary(), fresh_contexts(2), 1);
  EXPECT_EQ(o.wrong, 0u);
  EXPECT_LE(o.longest_bad_run, uint64_t{kDefaultRefresh.packets});
  EXPECT_EQ(o.correct + o.undecodable, o.delivered);
  // The bytes per fact of both streams are printed for reading, not checked.
  std::printf("%s: %zu facts, %.2f bytes per fact without refresh, %.2f with\n",
              source->description().c_str(), facts.size(),
              static_cast<double>(plain->bytes) / static_cast<double>(facts.size()),
              static_cast<double>(refreshed->bytes) / static_cast<double>(facts.size()));
}

}  // namespace
}  // namespace nucore::tool
