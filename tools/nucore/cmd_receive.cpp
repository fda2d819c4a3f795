// nucore receive: Base64 packets in, one decoded fact per packet out.
#include <unistd.h>

#include <cstdio>

#include "brenvolquist_nucore.h"
#include "commands.hpp"
#include "ledger.hpp"
#include "library.hpp"
#include "packet_text.hpp"
#include "receive_messages.hpp"
#include "registry_root.hpp"
#include "stop_signal.hpp"
#include "transport.hpp"
#include "transport_nats.hpp"

namespace nucore::tool {
namespace {

// First part of the help text. run_receive passes it to command_options before kMaxLineHelp,
// kHelpEnd and the two transport help texts, and they are listed in that order.
constexpr const char *kHelp =
    "usage: nucore receive [options] [FILE]\n"
    "\n"
    "Reads packets from FILE (default: standard input), by default in standard\n"
    "Base64, one per line; decodes each against the templates this receiver has\n"
    "learnt from FULL packets, and writes one JSON line per fact. Blank lines are\n"
    "skipped.\n"
    "\n"
    "options:\n"
    "  --format json        (default) the library's flat fact: \"id\", \"s\", \"t_raw\",\n"
    "                       \"s1_id\", \"s1_s\", \"s1_u\", \"s1_v\", ... and the packet\n"
    "                       header under \"__packet_meta__\"\n"
    "  --format facts       the JSON-lines form that 'nucore send' reads, with state\n"
    "                       and unit codes turned back into names by the vocabulary:\n"
    "                       a code turns back where exactly one name has it (units\n"
    "                       piece by piece between '/', before exponent digits),\n"
    "                       the unit \"Z\" is empty, other texts stay as they are\n"
    "  --vocab FILE         the sender's vocabulary, for --format facts (default:\n"
    "                       built in)\n"
    "  --input-format F     base64 (default) or hex: one packet per line; binary:\n"
    "                       length-prefixed frames, each a 4-byte big-endian length\n"
    "                       and that many packet bytes (what 'nucore send\n"
    "                       --output-format binary' writes)\n"
    "  --ctx-id N           the receiver's fusion context (default 1)\n"
    "  --registry-root DIR  keep each device's templates in files under DIR, so that\n"
    "                       a restarted receiver still decodes DIFF and HEART packets;\n"
    "                       DIR must be writable and not a sender's root\n"
    "  --strict             stop at the first bad line (default: report it, go on)\n";

// Closing help for the message transports, error reporting and stop signals. It describes the exit
// statuses that run_receive gets from bad_lines and stop_status.
constexpr const char *kHelpEnd =
    "\n"
    "With --mqtt it subscribes to --topic FILTER (e.g. sensors/#) instead, under a\n"
    "persistent session named by --client-id, and acknowledges each message only\n"
    "after its fact is written and the registry saved; --idle-exit S ends it after\n"
    "S seconds without a message, SIGINT or SIGTERM between two messages.\n"
    "\n"
    "Bad lines (not Base64 or hex, damaged packets, packets of templates this\n"
    "receiver has not seen) and bad frames are reported on standard error with\n"
    "their number, a packet with the device and template its header names, and\n"
    "the packets not decoded are counted at the end; the exit status is then 1.\n"
    "A frame longer than --max-line or cut short by the end of the input ends the\n"
    "input. A receiver that lost its state decodes a device again from its next\n"
    "FULL packet, which senders repeat now and then.\n"
    "\n"
    "SIGINT and SIGTERM stop the tool after the packet in progress, with its facts\n"
    "written; the exit status is then 130 or 143, and a restart with the first\n"
    "packet that has no fact goes on where it stopped.\n";

// Options of receive itself. The second field is true for each option that takes a value (--format
// FILE) and false for the flags --strict and --help.
constexpr OptionDef kOwnOptions[] = {
    {"--format", true},  {"--vocab", true},        {"--ctx-id", true},   {"--registry-root", true},
    {"--strict", false}, {"--input-format", true}, {"--max-line", true}, {"--help", false}};
// One table holds the own, transport and NATS options so that a single parse accepts all of them.
// Which transport is used is settled later by nats_from_options and broker_from_options.
constexpr auto kOptions = join_options(kOwnOptions, kTransportOptions, kNatsOptions);

}  // namespace

// The library's flat fact in the JSON-lines form of nucore send.
Fact fact_from_flat(const JsonValue &flat, const Vocabulary &vocabulary) {
  // Any field that the flat object lacks keeps Fact's default value, so a partial answer still
  // yields a fact.
  Fact fact;
  // A key that is missing or does not hold a string reads as an empty view. The view points into
  // flat, so it is only valid while flat lives.
  auto text = [&](const std::string &key) -> std::string_view {
    const JsonValue *v = flat.find(key);
    return v != nullptr && v->is(JsonValue::Kind::kString) ? std::string_view(v->text) : "";
  };
  fact.device_id = text("id");
  fact.device_state = vocabulary.state_name(text("s"));
  // t_raw is read through its number field without checking the value's kind.
  if (const JsonValue *t = flat.find("t_raw"); t != nullptr) fact.timestamp = t->number;
  // Sensors are read under consecutive prefixes s1, s2, … until the first missing "_id" key. With
  // s1_id and s2_id present, n reaches 3 and the loop stops with two sensors. A gap such as s1
  // then s3 keeps only s1.
  for (size_t n = 1;; ++n) {
    const std::string prefix = "s" + std::to_string(n);
    if (flat.find(prefix + "_id") == nullptr) break;
    Sensor s;
    s.id = text(prefix + "_id");
    s.state = vocabulary.state_name(text(prefix + "_s"));
    s.unit = vocabulary.unit_name(text(prefix + "_u"));
    if (const JsonValue *v = flat.find(prefix + "_v"); v != nullptr) s.value = v->number;
    fact.sensors.push_back(std::move(s));
  }
  // The optional texts are copied only when present as strings; otherwise the fields keep their
  // defaults.
  for (auto [key, target] : {std::pair{"geohash", &fact.geohash}, std::pair{"url", &fact.url},
                             std::pair{"msg", &fact.msg}}) {
    if (const JsonValue *v = flat.find(key); v != nullptr && v->is(JsonValue::Kind::kString)) {
      *target = v->text;
    }
  }
  return fact;
}

// A reader's explanation of an error answer of the library, naming the
// device and template the packet's header gives, so that a service can tell
// which device it no longer decodes.
std::string explain(const JsonValue &answer, std::string_view packet) {
  // With no "error" key the text is empty, and the function falls through to the generic refusal
  // at the end.
  const JsonValue *error = answer.find("error");
  const std::string text = error != nullptr ? error->text : "";
  // bq_parse_header_min fills up to 9 header slots and returns 1 on success. This code reads
  // slot[0] as the command, slot[5] as the device and slot[6] as the template.
  uint64_t slot[9] = {};
  const bool header = bq_parse_header_min(reinterpret_cast<const uint8_t *>(packet.data()),
                                          packet.size(), slot, 9) == 1;
  const std::string where = header ? std::string("device ") + std::to_string(slot[5]) +
                                         ", template " + std::to_string(slot[6])
                                   : std::string();
  // Known error texts of the library are turned into readable sentences. Any other text is passed
  // on unchanged.
  if (text == "CRC16 mismatch") {
    return "the packet is damaged (CRC-16 mismatch); nothing decoded" +
           (header ? "; its header names " + where : std::string());
  }
  // When the header did not parse, slot[0] is still 0 from its initialiser, so command_name is
  // given 0.
  if (text == "fusion_receive_apply_failed") {
    return std::string(command_name(static_cast<uint8_t>(slot[0]))) + " packet" +
           (header ? " of " + where : std::string()) +
           ": this receiver has not seen the FULL packet of that template";
  }
  if (text == "unknown_command") return "not a data packet (unknown command)";
  return text.empty() ? "the library refused the packet" : text;
}

// Every option is checked before any input is read, and any problem returns kExitUsage. After that
// it either hands over to receive_messages for NATS or MQTT, or reads FILE or standard input in
// the loop below.
int run_receive(std::span<char *const> args) {
  int status = kExitOk;
  // When no options come back, status holds the code to return. It starts as kExitOk, so a case
  // that sets nothing exits 0.
  const auto options =
      command_options("receive", args, kOptions,
                      {kHelp, kMaxLineHelp, kHelpEnd, kTransportHelp, kNatsReceiveHelp}, status);
  if (!options) return status;
  std::string error;
  const std::string format = options->get("--format").value_or("json");
  if (format != "json" && format != "facts") {
    report("receive", "--format is json or facts, not \"" + format + "\"");
    return kExitUsage;
  }
  // The vocabulary is loaded even for --format json, so a bad --vocab fails there too.
  const auto vocabulary = vocabulary_from_options(*options, error);
  if (!vocabulary) {
    report("receive", error);
    return kExitUsage;
  }
  const std::string input_format = options->get("--input-format").value_or("base64");
  if (input_format != "base64" && input_format != "hex" && input_format != "binary") {
    report("receive", "--input-format is base64, hex or binary, not \"" + input_format + "\"");
    return kExitUsage;
  }
  const bool binary = input_format == "binary";
  const auto max_line = max_line_option("receive", *options);
  // max_line_option gives nothing for a bad --max-line, and no report is made here.
  if (!max_line) return kExitUsage;
  uint64_t ctx_id = 1;
  if (auto text = options->get("--ctx-id")) {
    // The bound is UINT64_MAX and 0 is accepted, so every 64-bit context id is allowed.
    const auto value = parse_count(*text, UINT64_MAX);
    if (!value) {
      report("receive", "--ctx-id needs a whole number from 0 to 2^64-1, not \"" + *text + "\"");
      return kExitUsage;
    }
    ctx_id = *value;
  }
  // NATS is tried first. The broker options are read only when there is no NATS source and no
  // error yet, so a single error string serves both.
  const auto nats = nats_from_options(*options, true, error);
  const auto broker =
      nats || !error.empty() ? std::nullopt : broker_from_options(*options, true, error);
  if (!error.empty()) {
    report("receive", error);
    return kExitUsage;
  }
  // The root is checked before the first packet: the library itself would
  // carry on without its files.
  const std::string root = options->get("--registry-root").value_or("");
  if (!root.empty()) {
    if (auto problem = prepare_registry_root(root, RegistryRole::kReceiver)) {
      report("receive", *problem);
      return kExitUsage;
    }
  }
  // Signals are caught only once the options have passed and before the first packet is read.
  catch_stop_signals();
  if (broker || nats) {
    if (!options->positional.empty()) {
      report("receive", "reads a FILE or --mqtt, not both");
      return kExitUsage;
    }
    auto source = nats ? nats_source(*nats, error) : mqtt_source(*broker, error);
    if (!source) {
      report("receive", error);
      return kExitUsage;
    }
    Receiver receiver(ctx_id, root);
    // The vocabulary pointer is passed only for --format facts; null selects the library's flat
    // JSON. The ledger is named after the NATS ledger name or the MQTT client id under the same
    // root.
    return stop_status(receive_messages(
        *source, receiver, format == "facts" ? &*vocabulary : nullptr, options->has("--strict"),
        ledger_path(root, nats ? nats_ledger_name(*nats) : broker->client_id)));
  }
  if (options->positional.size() > 1) {
    report("receive", "reads one file at most (see nucore receive --help)");
    return kExitUsage;
  }
  // An empty name opens standard input, and that descriptor is left open at the end.
  const int fd = open_input(options->positional.empty() ? "" : options->positional[0], error);
  if (fd < 0) {
    report("receive", error);
    return kExitUsage;
  }

  // With no --registry-root the receiver gets an empty root.
  Receiver receiver(ctx_id, root);
  const bool strict = options->has("--strict");
  uint64_t packets = 0, undecoded = 0;
  bool bad_lines = false;
  bool ok = true;
  std::string output;
  // Writes and clears the buffered facts. Once a write or finish has failed, ok stays false and
  // nothing more is written.
  auto write_out = [&] {
    if (output.empty() || !ok) return;
    ok = write_output("receive", output) && finish_output("receive");
    output.clear();
  };

  // write_out is handed to every read, which lets buffered facts be written from inside a read.
  // Lines longer than max_line are flagged, and frames longer than it are refused.
  LineReader reader(fd, *max_line);
  uint64_t frame = 0;
  const char *unit = binary ? "frame " : "line ";
  while (ok) {
    std::optional<std::string> packet;
    // Reports use the frame count in binary mode and the reader's line number otherwise. The
    // return value is strict, so each caller breaks on true and continues on false.
    auto bad_line = [&](const std::string &why) {
      report("receive", unit + std::to_string(binary ? frame : reader.line_number()) + ": " + why);
      bad_lines = true;
      return strict;
    };
    if (binary) {
      // A frame: u32 big-endian length, then the packet.
      const auto head = reader.take(4, write_out);
      // No header means the input ended, or ended partway through the 4 bytes. frame is counted
      // first so that a cut header is reported under its own number.
      if (!head) {
        ++frame;
        if (reader.cut_short()) bad_line("cut short by the end of the input");
        break;
      }
      ++frame;
      const auto *h = reinterpret_cast<const uint8_t *>(head->data());
      // Big-endian: the bytes 00 00 01 02 give 258.
      const uint32_t length =
          (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
      // An over-long frame ends the input instead of being skipped. A length of 0 passes and
      // yields an empty packet.
      if (length > reader.max_line()) {
        bad_line("a frame of " + std::to_string(length) + " bytes is longer than " +
                 std::to_string(reader.max_line()) + " (see --max-line); the input ends here");
        break;
      }
      const auto bytes = reader.take(length, write_out);
      if (!bytes) {
        // A body that is missing after a stop signal is not reported as a cut frame.
        if (stop_signal() == 0) bad_line("cut short by the end of the input");
        break;
      }
      packet = std::string(*bytes);
    } else {
      const auto line = reader.next(write_out);
      if (!line) break;
      if (reader.too_long()) {
        if (bad_line("longer than " + std::to_string(reader.max_line()) +
                     " bytes (see --max-line)")) {
          break;
        }
        continue;
      }
      // Only spaces and tabs are trimmed. For example, "  QUJD\t" becomes "QUJD". A line that is
      // all blanks is skipped and is not counted as a packet.
      const size_t first = line->find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;
      const size_t last = line->find_last_not_of(" \t");
      const std::string_view text = line->substr(first, last + 1 - first);
      packet = input_format == "hex" ? decode_hex(text) : decode_base64(text);
      if (!packet) {
        if (bad_line(input_format == "hex" ? "not a packet in hex digits"
                                           : "not a packet in standard Base64")) {
          break;
        }
        continue;
      }
    }
    // packets counts every packet that reached the library, including those it then refuses.
    ++packets;
    const auto answer = receiver.receive(*packet, error);
    if (!answer) {
      // A refused receive counts as undecoded; error carries the reason.
      ++undecoded;
      if (bad_line(error)) break;
      continue;
    }
    const auto decoded = parse_json(*answer, error);
    if (!decoded || !decoded->is(JsonValue::Kind::kObject)) {
      // An answer that is not an object is reported but does not add to undecoded.
      if (bad_line("the library's answer is not a JSON object: " + std::string(*answer))) break;
      continue;
    }
    // An error answer counts as undecoded, and explain names the device and template from the
    // packet header.
    if (decoded->find("error") != nullptr) {
      ++undecoded;
      if (bad_line(explain(*decoded, *packet))) break;
      continue;
    }
    // json copies the library's answer verbatim; facts rebuilds it through the vocabulary.
    if (format == "json") {
      output += *answer;
    } else {
      append_fact_json(output, fact_from_flat(*decoded, *vocabulary));
    }
    output += '\n';
    // The buffer is written once it reaches 65536 bytes, so large inputs do not hold every fact in
    // memory.
    if (output.size() >= (1 << 16)) write_out();
  }
  // A read error is reported only while output is still fine, and it turns the exit status into a
  // failure.
  if (ok && !reader.error().empty()) {
    report("receive", "cannot read the input: " + reader.error());
    ok = false;
  }
  write_out();
  if (ok) ok = finish_output("receive");
  // After a --strict stop the one line said it all.
  if (undecoded > 0 && !strict) {
    report("receive",
           grouped(undecoded) + " of " + grouped(packets) + " packets could not be decoded");
  }
  if (fd != STDIN_FILENO) close(fd);
  // Per the help text, stop_status gives 130 or 143 after SIGINT or SIGTERM. Otherwise any bad
  // line or failed write gives kExitFailed.
  return stop_status(ok && !bad_lines ? kExitOk : kExitFailed);
}

}  // namespace nucore::tool
