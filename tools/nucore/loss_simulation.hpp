// A sender, a lossy channel and a receiver in one process: what a receiver
// makes of a device's packets when the channel loses, reorders or repeats
// some, or when the receiver joins late or restarts without its state.
// Every decoded fact is compared with the fact that was sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fact.hpp"
#include "library.hpp"
#include "refresh_policy.hpp"
#include "vocabulary.hpp"

namespace nucore::tool {

struct Channel {
  std::string name;
  double loss = 0;         // share of the packets lost
  double burst = 1;        // mean length of a run of lost packets
  double reorder = 0;      // share of the packets that arrive after the next one
  double duplicate = 0;    // share of the packets that arrive twice
  double join_at = 0;      // the receiver starts at this share of the packets
  double restart_at = -1;  // the receiver loses its state at this share; < 0: never
};

// The scenarios of the standard table: no loss, 0.1%, 1% and 5% random loss,
// losses in bursts, reordering, duplicates, a late join and a restart.
[[nodiscard]] std::vector<Channel> standard_channels();

// The sender's packets, one per fact (empty when the library gave none).
struct SentStream {
  std::vector<std::string> packets;
  std::vector<uint32_t> addresses;
  uint64_t bytes = 0;
};

// Sends the facts with the refresh policy, the facts' own timestamps being
// the sender's clock (milliseconds); nullopt with a reason in error.
[[nodiscard]] std::optional<SentStream> send_stream(const std::vector<Fact> &facts,
                                                    const Compressor &compressor,
                                                    RefreshSettings refresh, uint64_t ctx_id,
                                                    std::string &error);

struct ChannelOutcome {
  uint64_t sent = 0;         // packets the sender produced
  uint64_t missed = 0;       // lost in the channel, or sent before the receiver joined
  uint64_t delivered = 0;    // packets the receiver got (duplicates count twice)
  uint64_t correct = 0;      // decoded into the fact that was sent
  uint64_t wrong = 0;        // decoded into another fact
  uint64_t undecodable = 0;  // refused by the receiver
  // The longest run of deliveries of one device that did not decode into
  // the fact sent, and the time it spanned by the facts' timestamps.
  uint64_t longest_bad_run = 0;
  double longest_bad_seconds = 0;
};

// Delivers the stream through the channel to a fresh receiver (context
// ctx_id, the next one after a restart); seed drives the channel's chance.
[[nodiscard]] ChannelOutcome run_channel(const Channel &channel, const SentStream &stream,
                                         const std::vector<Fact> &facts,
                                         const Vocabulary &vocabulary, uint64_t ctx_id,
                                         uint64_t seed);

}  // namespace nucore::tool
