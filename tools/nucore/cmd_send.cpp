// nucore send: facts as JSON lines in, one Base64 packet per fact out.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <vector>

#include "commands.hpp"
#include "library.hpp"
#include "packet_text.hpp"
#include "refresh_options.hpp"
#include "registry_root.hpp"
#include "stop_signal.hpp"
#include "transport.hpp"
#include "transport_nats.hpp"

namespace nucore::tool {
namespace {

// First part of the help text. run_send places the max-line help, the refresh help, kHelpEnd and
// the transport help texts after it.
constexpr const char *kHelp =
    "usage: nucore send [options] [FILE]\n"
    "\n"
    "Reads facts as JSON lines from FILE (default: standard input) and writes one\n"
    "packet per fact (by default in standard Base64, one per line). The first fact\n"
    "of a device layout goes out as a FULL packet, later ones as DIFF (changed\n"
    "values only) or HEART (nothing changed). Facts go to the library in batches;\n"
    "a batch also goes out whenever the input pauses.\n"
    "\n"
    "A receiver that lost its state (it joined late, restarted, or its context\n"
    "expired) decodes a device again only from its next FULL packet, so each\n"
    "device sends one now and then (the refresh options below).\n"
    "\n"
    "A fact (one line; only device_id, timestamp and each sensor's id and value\n"
    "are required):\n"
    "  {\"device_id\":\"node7\",\"device_state\":\"ON\",\"timestamp\":1700000000123,\n"
    "   \"sensors\":[{\"id\":\"t1\",\"state\":\"OK\",\"value\":21.5,\"unit\":\"Cel\"}],\n"
    "   \"geohash\":\"u33dc0\",\"url\":\"https://example.org\",\"msg\":\"text\",\"src_aid\":7}\n"
    "The packet's device address is src_aid, else device_id when it is a decimal\n"
    "number, else a 32-bit hash of device_id.\n"
    "\n"
    "A fact is refused, naming the field, when it would not come back exactly as\n"
    "it is: a state or unit that collides with the vocabulary's codes (a raw unit\n"
    "\"L\" comes back as \"lx\"), a name in other letter case, a unit piece with a\n"
    "leading number or white space at an end, a value that is not finite, has more\n"
    "than four decimals or exceeds 2^53 / 10^4, a timestamp that is not a whole\n"
    "number from 0 to 2^48-1. Receivers read values divided by 10^4, so a\n"
    "vocabulary must have scale_exp 4.\n"
    "\n"
    "options:\n"
    "  --vocab FILE         the compressor's vocabulary, a JSON file\n"
    "                       {\"scale_exp\":4,\"ts_to_ms\":false,\"units\":{\"Cel\":\"C\"},\n"
    "                        \"states\":{\"OK\":\"o\"}}  (default: built in; see --print-vocab)\n"
    "  --ctx-id N           the sender's fusion context (default 1)\n"
    "  --registry-root DIR  keep each device's templates in files under DIR, so that\n"
    "                       a restarted sender goes on with DIFF and HEART packets;\n"
    "                       DIR must be writable and not a receiver's root\n"
    "  --strategy S         auto (default): FULL, DIFF or HEART as the data allows;\n"
    "                       full: FULL packets only\n"
    "  --batch N            facts per library call (default 256)\n"
    "  --strict             stop at the first bad line (default: report it, go on)\n"
    "  --print-vocab        write the vocabulary in use as JSON and stop\n"
    "  --output-format F    base64 (default): one packet per line; hex: one packet\n"
    "                       per line in hex digits; binary: length-prefixed frames,\n"
    "                       each a 4-byte big-endian length and the packet bytes\n";

// Closing help on publishing, acknowledgements, bad lines and stop signals. It matches the
// end-of-run steps in run_send.
constexpr const char *kHelpEnd =
    "\n"
    "With --mqtt it publishes each packet as one binary message on --topic\n"
    "TEMPLATE instead, \"{aid}\" replaced by the packet's device address (e.g.\n"
    "sensors/{aid}), keeps at most --in-flight N (default 100) messages\n"
    "unacknowledged, and ends once the broker has acknowledged every message;\n"
    "after --ack-timeout S (default 60) seconds without an acknowledgement it\n"
    "reports how many were not and exits with status 1.\n"
    "\n"
    "Bad lines are reported on standard error with their line number; the exit\n"
    "status is then 1. SIGINT and SIGTERM stop the tool after the library call in\n"
    "progress, with its packets written (or acknowledged by the broker); the exit\n"
    "status is then 130 or 143, and a restart with the first fact that has no\n"
    "packet goes on where it stopped.\n";

// Options of send itself, where true marks an option that takes a value. run_send appends
// kRefreshOptions to these at run time.
constexpr OptionDef kOwnOptions[] = {
    {"--vocab", true},         {"--ctx-id", true},  {"--registry-root", true}, {"--strategy", true},
    {"--batch", true},         {"--strict", false}, {"--print-vocab", false},  {"--max-line", true},
    {"--output-format", true}, {"--help", false}};
constexpr auto kOptions = join_options(kOwnOptions, kTransportOptions, kNatsOptions);

// A system clock set before the epoch gives a negative count, which is clamped to 0.
uint64_t wall_clock_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Only ASCII capitals are changed, so "FULL_Packet" becomes "full_packet" and other bytes pass
// through.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Builds JSON in the shape --vocab reads: for each table entry, first is written as the key and
// second as the value, in the tables' own order. The result ends with a newline so it forms one
// output line.
std::string vocabulary_json(const Vocabulary &vocabulary) {
  std::string out = "{\"scale_exp\":" + std::to_string(vocabulary.scale_exp()) +
                    ",\"ts_to_ms\":" + (vocabulary.ts_to_ms() ? "true" : "false");
  for (const auto &[name, table] :
       {std::pair{"units", &vocabulary.units()}, std::pair{"states", &vocabulary.states()}}) {
    out += ",\"";
    out += name;
    out += "\":{";
    for (size_t i = 0; i < table->size(); ++i) {
      if (i > 0) out += ',';
      append_json_string(out, (*table)[i].first);
      out += ':';
      append_json_string(out, (*table)[i].second);
    }
    out += '}';
  }
  return out + "}\n";
}

}  // namespace

int run_send(std::span<char *const> args) {
  // A vector is needed because the refresh options are added to the fixed table.
  std::vector<OptionDef> known(kOptions.begin(), kOptions.end());
  known.insert(known.end(), std::begin(kRefreshOptions), std::end(kRefreshOptions));
  int status = kExitOk;
  // refresh_lines must outlive command_options, because only its c_str pointer goes into the help
  // list.
  const std::string refresh_lines = refresh_help();
  const auto options = command_options(
      "send", args, known,
      {kHelp, kMaxLineHelp, refresh_lines.c_str(), kHelpEnd, kTransportHelp, kNatsSendHelp},
      status);
  if (!options) return status;
  std::string error;
  const auto vocabulary = vocabulary_from_options(*options, error);
  if (!vocabulary) {
    report("send", error);
    return kExitUsage;
  }
  // --print-vocab is served before sending_problem, so a vocabulary unfit for sending can still be
  // printed.
  if (options->has("--print-vocab")) {
    return write_output("send", vocabulary_json(*vocabulary)) && finish_output("send")
               ? kExitOk
               : kExitFailed;
  }
  if (auto problem = sending_problem(*vocabulary)) {
    report("send", "the vocabulary's " + *problem);
    return kExitUsage;
  }
  const auto max_line = max_line_option("send", *options);
  if (!max_line) return kExitUsage;
  const std::string output_format = options->get("--output-format").value_or("base64");
  if (output_format != "base64" && output_format != "hex" && output_format != "binary") {
    report("send", "--output-format is base64, hex or binary, not \"" + output_format + "\"");
    return kExitUsage;
  }
  uint64_t ctx_id = 1, batch_size = 256;
  if (auto text = options->get("--ctx-id")) {
    const auto value = parse_count(*text, UINT64_MAX);
    if (!value) {
      report("send", "--ctx-id needs a whole number from 0 to 2^64-1, not \"" + *text + "\"");
      return kExitUsage;
    }
    ctx_id = *value;
  }
  if (auto text = options->get("--batch")) {
    // The upper bound is 1 << 20 = 1048576. Zero is refused separately because parse_count accepts
    // it.
    const auto value = parse_count(*text, 1 << 20);
    if (!value || *value == 0) {
      report("send", "--batch needs a whole number from 1 to 1048576, not \"" + *text + "\"");
      return kExitUsage;
    }
    batch_size = *value;
  }
  bool force_full = false;
  // The comparison ignores letter case, and "full_packet" is accepted as another name for full.
  if (auto text = options->get("--strategy")) {
    const std::string s = lower(*text);
    if (s == "full" || s == "full_packet") {
      force_full = true;
    } else if (s != "auto") {
      report("send", "--strategy is auto or full, not \"" + *text + "\"");
      return kExitUsage;
    }
  }
  const auto refresh = refresh_from_options(*options, error);
  if (!refresh) {
    report("send", error);
    return kExitUsage;
  }
  if (options->positional.size() > 1) {
    report("send", "reads one file at most (see nucore send --help)");
    return kExitUsage;
  }
  const auto nats = nats_from_options(*options, false, error);
  const auto broker =
      nats || !error.empty() ? std::nullopt : broker_from_options(*options, false, error);
  if (!error.empty()) {
    report("send", error);
    return kExitUsage;
  }
  // The root is checked before the first packet: the library itself would
  // carry on without its files.
  const std::string root = options->get("--registry-root").value_or("");
  // The policy exists even without a root. Saved positions are loaded only with a root and refresh
  // not off.
  RefreshPolicy policy(*refresh);
  if (!root.empty()) {
    auto problem = prepare_registry_root(root, RegistryRole::kSender);
    if (!problem && !refresh->off()) problem = load_refresh_positions(root, policy);
    if (problem) {
      report("send", *problem);
      return kExitUsage;
    }
  }
  const int fd = open_input(options->positional.empty() ? "" : options->positional[0], error);
  if (fd < 0) {
    report("send", error);
    return kExitUsage;
  }
  // NATS takes precedence over MQTT, and otherwise packets go to standard output. --output-format
  // only affects this last case.
  auto sink = nats     ? nats_sink(*nats, error)
              : broker ? mqtt_sink(*broker, error)
                       : line_sink(STDOUT_FILENO, output_format);
  if (!sink) {
    report("send", error);
    if (fd != STDIN_FILENO) close(fd);
    return kExitUsage;
  }

  Compressor compressor(*vocabulary);
  if (!compressor.valid()) {
    report("send", "the library refused the vocabulary");
    return kExitUsage;
  }
  // Signals are caught only after every option, the sink and the compressor have been set up.
  catch_stop_signals();
  BatchSender sender(compressor, ctx_id, root);
  const bool strict = options->has("--strict");
  std::vector<uint64_t> pending_lines;  // input line of each fact in the batch
  uint64_t sent_through = 0;            // the input line of the last fact handed on
  bool bad_lines = false;
  bool stopped = false;

  // Under --strict this sets stopped, and the main loop's condition then ends the reading.
  auto bad_line = [&](uint64_t line, const std::string &why) {
    report("send", "line " + std::to_string(line) + ": " + why);
    bad_lines = true;
    stopped = strict;
  };
  // Sends the pending facts and hands their packets to the sink. False when
  // the library refused the batch or the sink gave up.
  auto flush = [&]() -> bool {
    // An empty batch succeeds without writing anything, so flush can be called on any input pause
    // and again at the end.
    if (sender.size() == 0) return true;
    if (!sender.send(error)) {
      report("send", error);
      return false;
    }
    // packets()[i] is taken to belong to the fact added i-th, which is why pending_lines is filled
    // in the same order as sender.add.
    for (size_t i = 0; i < pending_lines.size(); ++i) {
      const std::string_view packet = sender.packets()[i];
      if (packet.empty()) {
        bad_line(pending_lines[i], "the library gave no packet for this fact");
        if (stopped) break;
        continue;
      }
      // The packet's device address chooses the topic, and 0 is used when none can be read from
      // it.
      if (!sink->publish(packet_device(packet).value_or(0), packet, error)) {
        report("send", error);
        return false;
      }
    }
    if (!pending_lines.empty()) sent_through = pending_lines.back();
    pending_lines.clear();
    // The sink is flushed after each batch, before the refresh positions are saved.
    if (!sink->flush(error)) {
      report("send", error);
      return false;
    }
    // The positions follow the packets written, never run ahead of them.
    if (!root.empty() && !refresh->off()) {
      if (auto problem = save_refresh_positions(root, policy)) {
        report("send", *problem);
        return false;
      }
    }
    return true;
  };

  // Each fact is checked here before it reaches the batch. Per the help text, a fact is refused
  // when it would not come back exactly as it is.
  FactChecker checker(*vocabulary);
  LineReader reader(fd, *max_line);
  bool ok = true;
  while (ok && !stopped) {
    // The reader calls flush from inside next; per the help text, a batch goes out whenever the
    // input pauses.
    const auto line = reader.next([&] { ok = flush(); });
    if (!ok || !line) break;
    if (reader.too_long()) {
      bad_line(reader.line_number(),
               "longer than " + std::to_string(reader.max_line()) + " bytes (see --max-line)");
      continue;
    }
    // Blank lines are skipped without counting as bad.
    if (line->find_first_not_of(" \t") == std::string_view::npos) continue;
    const auto value = parse_json(*line, error);
    if (!value) {
      bad_line(reader.line_number(), "not JSON: " + error);
      continue;
    }
    const auto fact = fact_from_json(*value, error);
    if (!fact) {
      bad_line(reader.line_number(), error);
      continue;
    }
    if (auto problem = checker.problem(*fact)) {
      bad_line(reader.line_number(), *problem);
      continue;
    }
    // next_is_full decides from the device address and the current wall clock, and force_full
    // overrides it to give FULL packets only.
    sender.add(*fact, policy.next_is_full(device_address(*fact), wall_clock_ms(), force_full));
    pending_lines.push_back(reader.line_number());
    // A full batch is sent at once; a failure ends the loop through ok.
    if (sender.size() >= batch_size) ok = flush();
  }
  // A read error is reported only when nothing else has failed yet.
  if (ok && !reader.error().empty()) {
    report("send", "cannot read the input: " + reader.error());
    ok = false;
  }
  // Facts read before a --strict stop still go out; after a stop signal
  // they wait for the restart, and what went out is still acknowledged.
  if (ok && stop_signal() == 0) ok = flush();
  // finish runs even after a failure, so that packets already handed to a broker are still waited
  // for.
  if (!sink->finish(error)) {
    report("send", error);
    ok = false;
  }
  if (stop_signal() != 0 && ok) {
    report("send", std::string("stopped by ") + (stop_signal() == SIGINT ? "SIGINT" : "SIGTERM") +
                       ": every fact up to input line " + std::to_string(sent_through) +
                       " went out; the next run starts with line " +
                       std::to_string(sent_through + 1));
  }
  if (fd != STDIN_FILENO) close(fd);
  // Per the help text, stop_status gives 130 or 143 after a signal. Otherwise bad lines or a
  // failure give kExitFailed.
  return stop_status(ok && !bad_lines ? kExitOk : kExitFailed);
}

}  // namespace nucore::tool
