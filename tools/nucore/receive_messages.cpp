// nucore receive over a message source.
//
// A round takes the messages the source has, decodes them, writes their
// facts, records them in the ledger and acknowledges them. A message the
// ledger holds came again and is skipped.
//
// The library saves a device's registry while it decodes a packet, before
// the fact is written, so a receiver killed before the ledger records a
// message applies it again when it comes back. That gives the same fact as
// long as it is the last message of its device that was applied; so a round
// never holds two messages of one device: the second waits, unacknowledged,
// for the next round.
#include "receive_messages.hpp"

#include "ledger.hpp"

#include <unistd.h>

#include <unordered_set>
#include <vector>

namespace nucore::tool {

int receive_messages(PacketSource &source, Receiver &receiver, const Vocabulary *facts_vocabulary,
                     bool strict, const std::string &ledger_path) {
  std::string error;
  Ledger ledger;
  // A source that skips what was written keeps the ledger out: two messages
  // of the same bytes are two facts.
  const bool use_ledger = !source.tracks_written();
  if (!ledger.open(use_ledger ? ledger_path : std::string(), error)) {
    report("receive", error);
    return kExitFailed;
  }
  uint64_t again = 0, messages = 0, undecoded = 0;
  std::vector<uint64_t> hashes;
  std::vector<Delivery> inbox;
  std::unordered_set<uint32_t> devices;
  std::string output;
  bool bad_messages = false;
  bool ok = true;
  while (ok) {
    inbox.clear();
    error.clear();
    if (!source.next(inbox, error)) {
      if (!error.empty()) {
        report("receive", error);
        ok = false;
      }
      break;
    }
    output.clear();
    devices.clear();
    hashes.clear();
    size_t done = 0;
    bool stop = false;
    for (const Delivery &message : inbox) {
      const uint64_t hash = Ledger::hash(message.payload);
      if (use_ledger && ledger.contains(hash)) {
        report("receive",
               "message on " + message.key + " came again; its fact was written before: skipped");
        ++again;
        ++done;
        continue;
      }
      const auto device = packet_device(message.payload);
      if (device && !devices.insert(*device).second) break;
      auto bad = [&](const std::string &why) {
        report("receive", "message on " + message.key + ": " + why);
        bad_messages = true;
        stop = strict;
      };
      ++messages;
      const auto answer = receiver.receive(message.payload, error);
      const auto decoded = answer ? parse_json(*answer, error) : std::nullopt;
      if (!answer) {
        ++undecoded;
        bad(error);
      } else if (!decoded || !decoded->is(JsonValue::Kind::kObject)) {
        bad("the library's answer is not a JSON object: " + std::string(*answer));
      } else if (decoded->find("error") != nullptr) {
        ++undecoded;
        bad(explain(*decoded, message.payload));
      } else if (facts_vocabulary == nullptr) {
        output += *answer;
        output += '\n';
      } else {
        append_fact_json(output, fact_from_flat(*decoded, *facts_vocabulary));
        output += '\n';
      }
      if (stop) break;
      if (use_ledger) hashes.push_back(hash);
      ++done;
    }
    if (!write_all(STDOUT_FILENO, output)) {
      report("receive", "cannot write the output");
      // Nothing of this round is acknowledged: the broker keeps it.
      (void)source.acknowledge(0, error);
      ok = false;
      break;
    }
    if (!ledger.record(hashes, error)) {
      report("receive", error);
      (void)source.acknowledge(0, error);
      ok = false;
      break;
    }
    // A lost connection is no failure: the broker sends the messages again.
    (void)source.acknowledge(done, error);
    if (stop) break;
  }
  // After a --strict stop the one line said it all.
  if (undecoded > 0 && !strict) {
    report("receive", std::to_string(undecoded) + " of " + std::to_string(messages) +
                          " messages could not be decoded");
  }
  if (again > 0) {
    report("receive", std::to_string(again) +
                          " messages came again and were skipped: their facts were written before");
  }
  return ok && !bad_messages ? kExitOk : kExitFailed;
}

}  // namespace nucore::tool
