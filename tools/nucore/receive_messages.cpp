// nucore receive over a message source.
//
// The library saves a device's registry while it decodes a packet, before
// the fact is written. A message handed over again after a crash is
// therefore applied again; that gives the same fact as long as it is the
// last message of its device that was applied. So a round never holds two
// messages of one device: the second waits, unacknowledged, for the first
// to be written and acknowledged.
#include "receive_messages.hpp"

#include <unistd.h>

#include <unordered_set>
#include <vector>

namespace nucore::tool {

int receive_messages(PacketSource &source, Receiver &receiver, const Vocabulary *facts_vocabulary,
                     bool strict) {
  std::vector<Delivery> inbox;
  std::unordered_set<uint32_t> devices;
  std::string output, error;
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
    size_t done = 0;
    bool stop = false;
    for (const Delivery &message : inbox) {
      const auto device = packet_device(message.payload);
      if (device && !devices.insert(*device).second) break;
      auto bad = [&](const std::string &why) {
        report("receive", "message on " + message.key + ": " + why);
        bad_messages = true;
        stop = strict;
      };
      const auto answer = receiver.receive(message.payload, error);
      const auto decoded = answer ? parse_json(*answer, error) : std::nullopt;
      if (!answer) {
        bad(error);
      } else if (!decoded || !decoded->is(JsonValue::Kind::kObject)) {
        bad("the library's answer is not a JSON object: " + std::string(*answer));
      } else if (decoded->find("error") != nullptr) {
        bad(explain(*decoded, message.payload));
      } else if (facts_vocabulary == nullptr) {
        output += *answer;
        output += '\n';
      } else {
        append_fact_json(output, fact_from_flat(*decoded, *facts_vocabulary));
        output += '\n';
      }
      if (stop) break;
      ++done;
    }
    if (!write_all(STDOUT_FILENO, output)) {
      report("receive", "cannot write the output");
      // Nothing of this round is acknowledged: the broker keeps it.
      (void)source.acknowledge(0, error);
      ok = false;
      break;
    }
    // A lost connection is no failure: the broker sends the messages again.
    (void)source.acknowledge(done, error);
    if (stop) break;
  }
  return ok && !bad_messages ? kExitOk : kExitFailed;
}

}  // namespace nucore::tool
