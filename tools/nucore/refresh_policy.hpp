// The refresh policy of a sender: each device sends a FULL packet after a
// number of packets without one, and when it has sent none for a while.
//
// A receiver can only decode a DIFF or HEART packet against the template and
// values of the device's last FULL packet. When it never saw that FULL (it
// joined late, restarted without its registry, its context expired or was
// evicted) or missed a DIFF since, it decodes nothing, or wrong values, until
// the next FULL. The sender cannot know, so it sends a FULL now and then: a
// receiver that lost its state decodes the device again within one interval.
//
// The policy is plain bookkeeping with no clock of its own; the caller passes
// the time in milliseconds (the wall clock of a live sender, the facts' own
// timestamps when replaying). Header only, so that any host can take it.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace nucore {

struct RefreshSettings {
  // A FULL after this many packets of a device without one; 0: never.
  uint32_t packets = 0;
  // A FULL when the device's last one is this many seconds old; 0: never.
  uint32_t seconds = 0;

  [[nodiscard]] bool off() const { return packets == 0 && seconds == 0; }
};

// Measured on recorded room-climate data (four nodes, one reading every 4 s,
// 28 bytes per fact): a FULL costs about 53 bytes more than the packet it
// replaces, so one in 33 packets adds 5.8% to the bytes per fact, well inside
// a budget of 10%, and a receiver that lost its state decodes again within 32
// packets (about two minutes at that rate). The 600 s bound serves slow
// devices and stays below the hour after which an idle receiving context is
// dropped, so a device silent for longer always comes back with a FULL.
inline constexpr RefreshSettings kDefaultRefresh{32, 600};

// One device's position in the policy.
struct RefreshState {
  uint32_t packets_since_full = 0;
  uint64_t last_full_ms = 0;
};

// Whether the device's next packet must be a FULL at now_ms; counts the
// packet. A clock that went backwards counts as no time passed.
[[nodiscard]] inline bool refresh_due(const RefreshSettings &settings, RefreshState &state,
                                      uint64_t now_ms) {
  const uint64_t idle_ms = now_ms > state.last_full_ms ? now_ms - state.last_full_ms : 0;
  const bool due = (settings.packets != 0 && state.packets_since_full >= settings.packets) ||
                   (settings.seconds != 0 && idle_ms >= uint64_t{settings.seconds} * 1000);
  if (due) {
    state = {0, now_ms};
  } else {
    ++state.packets_since_full;
  }
  return due;
}

// The policy for many devices, by device address. A device met for the first
// time starts its interval then: its first packet is a FULL (the library
// sends a new template whole), or, for a restarted sender with a registry
// root, a DIFF or HEART as before. The decisions depend on nothing but the
// packets counted and the times given, so a sender gives the same packets
// whatever its batches.
class RefreshPolicy {
 public:
  explicit RefreshPolicy(RefreshSettings settings = kDefaultRefresh) : settings_(settings) {}

  [[nodiscard]] const RefreshSettings &settings() const { return settings_; }

  // Whether the next packet of device aid must be a FULL; counts the packet.
  // full_anyway: the caller sends it as a FULL of its own accord, which
  // starts the interval again.
  [[nodiscard]] bool next_is_full(uint32_t aid, uint64_t now_ms, bool full_anyway = false) {
    if (settings_.off()) return full_anyway;
    const auto [at, inserted] = devices_.try_emplace(aid, RefreshState{0, now_ms});
    if (full_anyway) {
      at->second = {0, now_ms};
      return true;
    }
    return !inserted && refresh_due(settings_, at->second, now_ms);
  }

  // The devices' positions, for a sender that keeps them across restarts.
  [[nodiscard]] const std::unordered_map<uint32_t, RefreshState> &devices() const {
    return devices_;
  }
  void restore(uint32_t aid, RefreshState state) { devices_[aid] = state; }

 private:
  RefreshSettings settings_;
  std::unordered_map<uint32_t, RefreshState> devices_;
};

}  // namespace nucore
