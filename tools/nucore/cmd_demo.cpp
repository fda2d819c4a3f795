// nucore demo: a fleet of sensor nodes through the whole path. Facts are
// compressed, fused and framed in batches by a sender, every packet is
// decoded by a receiver with its own fusion context, and every decoded fact
// is compared with the fact that was sent.
#include <array>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "brenvolquist_nucore.h"
#include "commands.hpp"
#include "library.hpp"

namespace nucore::tool {
namespace {

constexpr const char *kHelp =
    "usage: nucore demo [options]\n"
    "\n"
    "Sends a fleet of room-climate sensor nodes through compression, fusion and\n"
    "framing, decodes every packet with a receiver, checks that every fact comes\n"
    "back, and reports packets, bytes on the wire against JSON, and speed.\n"
    "Exit status 1 at the first fact that does not come back.\n"
    "\n"
    "options:\n"
    "  --batch N      facts per batch call (default 512)\n";

// Sender and receiver share the process, so each has a context of its own.
constexpr uint64_t kSenderContext = 1;
constexpr uint64_t kReceiverContext = 2;

using Clock = std::chrono::steady_clock;

// Elapsed wall time as a fraction of seconds. It is used to sum the time spent inside send and
// inside receive separately from the whole run.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// "s1_id", "s1_s", "s1_u", "s1_v" for sensor 1, built once per sensor number.
const std::string &sensor_key(size_t n, size_t field) {
  // The table grows on demand up to sensor n, and rows are never removed. For example, n = 3 on an
  // empty table adds the rows for s1, s2 and s3, and later calls with n up to 3 only index. n must
  // be at least 1.
  static std::vector<std::array<std::string, 4>> keys;
  while (keys.size() < n) {
    const std::string s = "s" + std::to_string(keys.size() + 1);
    keys.push_back({s + "_id", s + "_s", s + "_u", s + "_v"});
  }
  return keys[n - 1][field];
}

// Formats an expected number the way the JSON writer does, so a mismatch message shows it in the
// same form as the answer.
std::string json_text(double v) {
  std::string out;
  append_json_double(out, v);
  return out;
}

// Why the receiver's answer is not the fact that was sent; nullopt when it is.
std::optional<std::string> mismatch(std::string_view answer, const Fact &fact, uint32_t aid,
                                    const Vocabulary &vocabulary) {
  // The checks run in order: the answer must parse as an object, must carry no "error" member, and
  // must name the right device. Then each expected member is checked, and last the member count.
  std::string error;
  const auto decoded = parse_json(answer, error);
  if (!decoded || !decoded->is(JsonValue::Kind::kObject)) {
    return "the receiver's answer is not a JSON object: " + std::string(answer);
  }
  if (decoded->find("error") != nullptr) return "the receiver answered " + std::string(answer);

  const JsonValue *meta = decoded->find("__packet_meta__");
  if (meta == nullptr) return std::string("no \"__packet_meta__\" in the answer");
  const JsonValue *source = meta->find("source_aid");
  // The device is compared by number. Its text form is used only to build the message.
  if (source == nullptr || source->number != aid) {
    return "the packet names device " + (source ? source->text : "none") + ", expected " +
           std::to_string(aid);
  }

  // A member that is missing, is not a string, or has other text is a mismatch. Strings are quoted
  // in the message, and other kinds are shown as their raw text.
  auto text_is = [&](std::string_view key,
                     std::string_view expected) -> std::optional<std::string> {
    const JsonValue *v = decoded->find(key);
    if (v == nullptr)
      return std::string(key) + " is missing, expected \"" + std::string(expected) + "\"";
    if (!v->is(JsonValue::Kind::kString) || v->text != expected) {
      return std::string(key) + " is " +
             (v->is(JsonValue::Kind::kString) ? "\"" + v->text + "\"" : v->text) + ", expected \"" +
             std::string(expected) + "\"";
    }
    return std::nullopt;
  };
  // Exact equality is enough here because the expected value is computed with the same wire_value
  // or wire_timestamp scaling the packet used.
  auto number_is = [&](std::string_view key, double expected) -> std::optional<std::string> {
    const JsonValue *v = decoded->find(key);
    if (v == nullptr || !v->is(JsonValue::Kind::kNumber) || v->number != expected) {
      return std::string(key) + " is " + (v ? v->text : std::string("missing")) + ", expected " +
             json_text(expected);
    }
    return std::nullopt;
  };

  if (auto bad = text_is("id", fact.device_id)) return bad;
  if (auto bad = text_is("s", vocabulary.state_code(fact.device_state))) return bad;
  // The timestamp as it travels, converted with the vocabulary's ts_to_ms, so it can be compared
  // with the receiver's t_raw.
  const double t_raw = static_cast<double>(wire_timestamp(fact.timestamp, vocabulary.ts_to_ms()));
  if (auto bad = number_is("t_raw", t_raw)) return bad;
  // Sensor i of the fact is expected under the keys of sensor number i+1: s1_* for the first one.
  for (size_t i = 0; i < fact.sensors.size(); ++i) {
    const Sensor &s = fact.sensors[i];
    // The demo's units are names of the vocabulary, so each travels as its code.
    if (auto bad = text_is(sensor_key(i + 1, 0), s.id)) return bad;
    if (auto bad = text_is(sensor_key(i + 1, 1), vocabulary.state_code(s.state))) return bad;
    if (auto bad = text_is(sensor_key(i + 1, 2), vocabulary.unit_code(s.unit))) return bad;
    if (auto bad = number_is(sensor_key(i + 1, 3), wire_value(s.value, vocabulary.scale_exp()))) {
      return bad;
    }
  }
  // This check catches members beyond the expected ones. For example, a fact with 2 sensors must
  // come back with 4 + 8 = 12 members.
  const size_t expected_members = 4 + 4 * fact.sensors.size();  // meta, id, s, t_raw
  if (decoded->members.size() != expected_members) {
    return "the answer has " + std::to_string(decoded->members.size()) + " members, expected " +
           std::to_string(expected_members) + ": " + std::string(answer);
  }
  return std::nullopt;
}

// Returns "-" when the measured time is zero or less, which avoids a division by zero. For
// example, 200,000 facts in 0.5 s gives "400,000".
std::string per_second(uint64_t facts, double seconds) {
  if (seconds <= 0) return "-";
  return grouped(static_cast<uint64_t>(static_cast<double>(facts) / seconds));
}

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

// The flow is: read options, read facts from the source in batches, frame each batch with the
// sender, and decode and compare every packet. Statistics are printed only when all facts come
// back.
int run_demo(std::span<char *const> args) {
  // The source options are shared with nucore facts; --batch and --help are added for this
  // command.
  std::vector<OptionDef> known(std::begin(kSourceOptions), std::end(kSourceOptions));
  known.push_back({"--batch", true});
  known.push_back({"--help", false});
  int status = kExitOk;
  const auto options = command_options("demo", args, known, {kHelp, kSourceHelp}, status);
  if (!options) return status;
  std::string error;
  if (!options->positional.empty()) {
    report("demo", "takes no file arguments; give a CSV file with --csv PATH");
    return kExitUsage;
  }
  uint64_t batch_size = 512;
  if (auto text = options->get("--batch")) {
    // The cap is 1 << 20 = 1048576. Zero passes parse_count, so it is rejected separately.
    const auto value = parse_count(*text, 1 << 20);
    if (!value || *value == 0) {
      report("demo", "--batch needs a whole number from 1 to 1048576, not \"" + *text + "\"");
      return kExitUsage;
    }
    batch_size = *value;
  }
  auto source = source_from_options(*options, error);
  if (!source) {
    report("demo", error);
    return kExitUsage;
  }

  const Vocabulary &vocabulary = default_vocabulary();
  Compressor compressor(vocabulary);
  // An invalid compressor is a failure of the library, not of the user's options, so the status is
  // 1.
  if (!compressor.valid()) {
    report("demo", "the library refused the built-in vocabulary");
    return kExitFailed;
  }
  BatchSender sender(compressor, kSenderContext, "");
  Receiver receiver(kReceiverContext, "");
  // The total comes from the source, so the bar can show a fraction done.
  Progress progress("nucore demo", source->total());

  // Both buffers are sized once and reused by every batch. origins keeps source->where() for each
  // fact so a mismatch can say where the fact came from.
  std::vector<Fact> batch(batch_size);
  std::vector<std::string> origins(batch_size);
  std::set<uint32_t> devices;
  uint64_t facts = 0, wire_bytes = 0, json_bytes = 0;
  uint64_t by_kind[3] = {0, 0, 0};  // FULL, HEART, DIFF
  double send_seconds = 0, receive_seconds = 0;
  std::string json;
  const auto start = Clock::now();

  for (;;) {
    size_t count = 0;
    // Fills the batch until it is full or the source returns false, which happens at the end or on
    // an error.
    while (count < batch_size && source->next(batch[count])) {
      origins[count] = source->where();
      ++count;
    }
    // The error is checked before count == 0, so an error is not mistaken for the end of the
    // input. The bar is cleared first so the message is not drawn over it.
    if (!source->error().empty()) {
      progress.finish();
      report("demo", source->error());
      return kExitUsage;
    }
    if (count == 0) break;
    // Facts are only queued here. The JSON size of each fact is measured for the wire-against-JSON
    // comparison and is kept outside the send timing.
    for (size_t i = 0; i < count; ++i) {
      sender.add(batch[i], false);
      json.clear();
      append_fact_json(json, batch[i]);
      json_bytes += json.size();
    }
    const auto send_start = Clock::now();
    if (!sender.send(error)) {
      progress.finish();
      report("demo", error);
      return kExitFailed;
    }
    send_seconds += seconds_since(send_start);

    // The code takes packet i of the sender as the packet of fact i of the batch.
    for (size_t i = 0; i < count; ++i) {
      const Fact &fact = batch[i];
      const uint32_t aid = device_address(fact);
      const std::string_view packet = sender.packets()[i];
      // Facts are numbered across the whole run, counting from 1. For example, the third fact of
      // the second batch of 512 is fact 512 + 2 + 1 = 515.
      auto fail = [&](const std::string &why) {
        progress.finish();
        report("demo", "mismatch at fact " + grouped(facts + i + 1) + " (" + origins[i] +
                           ", device " + fact.device_id + "): " + why);
        return kExitFailed;
      };
      if (packet.empty()) return fail("the sender gave no packet");
      const auto command = static_cast<uint8_t>(packet[0]);
      // The first byte is the command. FULL and HEART get their own counters, and any other
      // command is counted as DIFF.
      by_kind[command == BQ_CMD_FULL ? 0 : command == BQ_CMD_HEART ? 1 : 2] += 1;
      wire_bytes += packet.size();
      devices.insert(aid);

      const auto receive_start = Clock::now();
      // Only the receive call is timed, so the parse and the comparison below do not count against
      // the library.
      const auto answer = receiver.receive(packet, error);
      receive_seconds += seconds_since(receive_start);
      if (!answer) return fail(error);
      if (auto bad = mismatch(*answer, fact, aid, vocabulary)) return fail(*bad);
    }
    // The count advances only after the whole batch has been verified, so fail() numbers facts
    // from the start of the current batch.
    facts += count;
    progress.update(facts);
  }
  const double total_seconds = seconds_since(start);
  progress.finish();

  // An empty source is not an error. The command says so and exits 0 if that line can be written.
  if (facts == 0) {
    std::printf("nucore demo: no facts in %s\n", source->description().c_str());
    return finish_output("demo") ? kExitOk : kExitFailed;
  }
  // Bytes per fact on each side. For example, 2,400,000 wire bytes for 200,000 facts gives 12.0.
  // The ratio printed below is JSON bytes per fact over wire bytes per fact.
  const double per_fact = static_cast<double>(wire_bytes) / static_cast<double>(facts);
  const double json_per_fact = static_cast<double>(json_bytes) / static_cast<double>(facts);
  std::printf("nucore demo: %s facts of %s devices from %s\n", grouped(facts).c_str(),
              grouped(devices.size()).c_str(), source->description().c_str());
  // One packet per fact, so the packet total is the fact count. The counters are printed in the
  // order FULL (0), DIFF (2), HEART (1).
  std::printf("  packets  %s: %s FULL, %s DIFF, %s HEART\n", grouped(facts).c_str(),
              grouped(by_kind[0]).c_str(), grouped(by_kind[2]).c_str(),
              grouped(by_kind[1]).c_str());
  std::printf("  wire     %s bytes per fact, against %s bytes per fact as JSON (%sx smaller)\n",
              one_decimal(per_fact).c_str(), one_decimal(json_per_fact).c_str(),
              one_decimal(json_per_fact / per_fact).c_str());
  std::printf("  speed    %s facts/s end to end; the library sends %s and receives %s facts/s\n",
              per_second(facts, total_seconds).c_str(), per_second(facts, send_seconds).c_str(),
              per_second(facts, receive_seconds).c_str());
  std::printf("all %s facts verified\n", grouped(facts).c_str());
  return finish_output("demo") ? kExitOk : kExitFailed;
}

}  // namespace nucore::tool
