// nucore simulate: the demo's facts through a lossy channel, with and
// without the refresh policy, every decoded fact compared with the one sent.
#include <cstdio>
#include <set>
#include <vector>

#include "commands.hpp"
#include "library.hpp"
#include "loss_simulation.hpp"
#include "refresh_options.hpp"

namespace nucore::tool {
namespace {

// Usage text handed to command_options together with the refresh help lines and kSourceHelp.
constexpr const char *kHelp =
    "usage: nucore simulate [options]\n"
    "\n"
    "Sends facts to a receiver through a channel that loses, reorders or repeats\n"
    "packets, or to a receiver that joins late or restarts without its state, once\n"
    "with no refresh and once with the refresh policy. Every decoded fact is\n"
    "compared with the fact that was sent. For each scenario it reports the\n"
    "packets delivered, decoded correctly, decoded wrong and not decodable, the\n"
    "bytes per fact, and the longest run of one device's packets that did not\n"
    "decode correctly (and the time it spanned). The facts' timestamps are the\n"
    "sender's clock.\n"
    "\n"
    "Without channel options it runs the standard scenarios: no loss; 0.1%, 1%\n"
    "and 5% random loss; 1% loss in bursts; 1% reordered; 1% duplicated; a receiver\n"
    "that joins halfway; a receiver that restarts halfway.\n"
    "\n"
    "options:\n"
    "  --loss P         one scenario: this share of packets lost (0 to 1)\n"
    "  --burst N        ... in runs of N packets on average (default 1)\n"
    "  --reorder P      ... this share arriving after the next packet\n"
    "  --duplicate P    ... this share arriving twice\n"
    "  --join-at P      ... the receiver starting at this share of the packets\n"
    "  --restart-at P   ... the receiver losing its state at this share\n"
    "  --channel-seed N the seed of the channel's chance (default 1)\n"
    "  --markdown       the table as Markdown\n";

// Every one of these options takes a value. Giving any of them replaces the standard scenarios
// with a single scenario named "custom".
constexpr const char *kChannelOptions[] = {"--loss",      "--burst",   "--reorder",
                                           "--duplicate", "--join-at", "--restart-at"};

// Accepts text only when strtod consumes all of it and the number lies in [0, max]. The copy
// supplies the terminating NUL that a string_view lacks, and !(value >= 0) also rejects NaN. For
// example, "0.01" with max 1 gives 0.01, while "", "0.5x" and "1.5" give nullopt.
std::optional<double> parse_share(std::string_view text, double max) {
  const std::string copy(text);
  char *end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !(value >= 0) || value > max) {
    return std::nullopt;
  }
  return value;
}

// printf-style fixed-point text, for example fixed(12.345, 1) gives "12.3".
std::string fixed(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The cast truncates the seconds, so a bad run spanning 3.7 s prints with 3 s.
std::string bad_run_text(const ChannelOutcome &o) {
  if (o.longest_bad_run == 0) return "0";
  return grouped(o.longest_bad_run) + " (" + grouped(static_cast<uint64_t>(o.longest_bad_seconds)) +
         " s)";
}

}  // namespace

// Validates all options before reading any facts. It then reads every fact into memory, sends the
// facts once as a plain stream and once as a refreshed stream, and replays both streams through
// each channel. Bad input returns kExitUsage; a library refusal, a failed send or a failed stdout
// flush returns kExitFailed.
int run_simulate(std::span<char *const> args) {
  std::vector<OptionDef> known(std::begin(kSourceOptions), std::end(kSourceOptions));
  known.insert(known.end(), std::begin(kRefreshOptions), std::end(kRefreshOptions));
  for (const char *name : kChannelOptions) known.push_back({name, true});
  known.push_back({"--channel-seed", true});
  known.push_back({"--markdown", false});
  known.push_back({"--help", false});
  int status = kExitOk;
  // Kept in a named string so that its c_str() stays valid for the whole command_options call.
  const std::string refresh_lines = refresh_help();
  const auto options =
      command_options("simulate", args, known, {kHelp, refresh_lines.c_str(), kSourceHelp}, status);
  // When no options come back, the status that command_options set is returned unchanged.
  if (!options) return status;
  std::string error;
  if (!options->positional.empty()) {
    report("simulate", "takes no file arguments; give a CSV file with --csv PATH");
    return kExitUsage;
  }
  const auto refresh = refresh_from_options(*options, error);
  if (!refresh) {
    report("simulate", error);
    return kExitUsage;
  }
  // With refresh off, the two runs would send the same thing, so there would be nothing to
  // compare.
  if (refresh->off()) {
    report("simulate",
           "compares a refresh policy with none; --no-refresh leaves nothing to compare");
    return kExitUsage;
  }
  uint64_t channel_seed = 1;
  if (auto text = options->get("--channel-seed")) {
    // The seed may be any 64-bit value; the default is 1, as the help text says.
    const auto value = parse_count(*text, UINT64_MAX);
    if (!value) {
      report("simulate", "--channel-seed needs a whole number, not \"" + *text + "\"");
      return kExitUsage;
    }
    channel_seed = *value;
  }
  std::vector<Channel> channels;
  Channel custom{"custom"};
  bool has_custom = false;
  for (const char *name : kChannelOptions) {
    const auto text = options->get(name);
    if (!text) continue;
    has_custom = true;
    const std::string_view option(name);
    // --burst is an average run length, so it must be at least 1 (up to 1e9). Every other option
    // is a share from 0 to 1. For example, "--burst 0.5" and "--loss 2" are both refused.
    const double max = option == "--burst" ? 1e9 : 1;
    const auto value = parse_share(*text, max);
    if (!value || (option == "--burst" && *value < 1)) {
      report("simulate", std::string(name) + " needs a number from " +
                             (option == "--burst" ? "1" : "0 to 1") + ", not \"" + *text + "\"");
      return kExitUsage;
    }
    if (option == "--loss") custom.loss = *value;
    if (option == "--burst") custom.burst = *value;
    if (option == "--reorder") custom.reorder = *value;
    if (option == "--duplicate") custom.duplicate = *value;
    if (option == "--join-at") custom.join_at = *value;
    if (option == "--restart-at") custom.restart_at = *value;
  }
  // Options that were not given keep their Channel defaults in the custom scenario.
  if (has_custom) {
    channels.push_back(custom);
  } else {
    channels = standard_channels();
  }
  auto source = source_from_options(*options, error);
  if (!source) {
    report("simulate", error);
    return kExitUsage;
  }
  std::vector<Fact> facts;
  std::set<uint32_t> devices;
  // The device count counts distinct device_address values, not distinct device_id texts.
  for (Fact fact; source->next(fact);) {
    devices.insert(device_address(fact));
    facts.push_back(std::move(fact));
  }
  // A read failure surfaces only after the loop, once next() has stopped yielding facts.
  if (!source->error().empty()) {
    report("simulate", source->error());
    return kExitUsage;
  }

  // The same vocabulary compresses the facts here and decodes them in run_channel.
  const Vocabulary &vocabulary = default_vocabulary();
  Compressor compressor(vocabulary);
  if (!compressor.valid()) {
    report("simulate", "the library refused the built-in vocabulary");
    return kExitFailed;
  }
  // Every run has contexts of its own: 1 and 2 send, receivers count up from 3.
  const auto plain = send_stream(facts, compressor, RefreshSettings{0, 0}, 1, error);
  // The refreshed stream is sent only if the plain one succeeded. Both calls write to the same
  // error string, so the single check below reports whichever failed.
  const auto refreshed = plain ? send_stream(facts, compressor, *refresh, 2, error) : std::nullopt;
  if (!refreshed) {
    report("simulate", error);
    return kExitFailed;
  }
  const bool markdown = options->has("--markdown");
  std::printf("nucore simulate: %s facts of %s devices from %s; refresh: %s\n\n",
              grouped(facts.size()).c_str(), grouped(devices.size()).c_str(),
              source->description().c_str(), refresh_text(*refresh).c_str());
  if (markdown) {
    std::printf(
        "| scenario | refresh | delivered | correct | wrong | not decodable | bytes/fact | "
        "longest bad run, packets (s) |\n|---|---|--:|--:|--:|--:|--:|--:|\n");
  } else {
    std::printf("%-24s %-7s %10s %10s %8s %13s %11s  %s\n", "scenario", "refresh", "delivered",
                "correct", "wrong", "not decodable", "bytes/fact", "longest bad run, packets (s)");
  }
  // Dividing by 1 when there are no facts keeps bytes/fact finite instead of NaN.
  const double facts_count = facts.empty() ? 1.0 : static_cast<double>(facts.size());
  const double plain_per_fact = static_cast<double>(plain->bytes) / facts_count;
  // Each run advances the id by 2, so the runs use 3, 5, 7, 9, … and never share a context with
  // each other or with the senders' 1 and 2.
  uint64_t ctx_id = 3;
  for (const Channel &channel : channels) {
    // For each channel the plain stream runs first and the refreshed one second, so table rows
    // come in off/on pairs.
    for (const SentStream *stream : {&*plain, &*refreshed}) {
      const ChannelOutcome o =
          run_channel(channel, *stream, facts, vocabulary, ctx_id, channel_seed);
      ctx_id += 2;
      const double per_fact = static_cast<double>(stream->bytes) / facts_count;
      std::string bytes = fixed(per_fact, 1);
      // Shows the refresh overhead relative to plain. For example, plain 10.0 and refreshed 11.5
      // bytes/fact print as "11.5 (+15.0%)". The percentage is skipped when plain is 0.
      if (stream == &*refreshed && plain_per_fact > 0) {
        bytes += " (+" + fixed(100.0 * (per_fact / plain_per_fact - 1.0), 1) + "%)";
      }
      const char *label = stream == &*plain ? "off" : "on";
      // The text table names the scenario only on its "off" row; the Markdown table repeats the
      // name on both rows.
      const std::string name = stream == &*plain ? channel.name : "";
      if (markdown) {
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", channel.name.c_str(), label,
                    grouped(o.delivered).c_str(), grouped(o.correct).c_str(),
                    grouped(o.wrong).c_str(), grouped(o.undecodable).c_str(), bytes.c_str(),
                    bad_run_text(o).c_str());
      } else {
        std::printf("%-24s %-7s %10s %10s %8s %13s %11s  %s\n", name.c_str(), label,
                    grouped(o.delivered).c_str(), grouped(o.correct).c_str(),
                    grouped(o.wrong).c_str(), grouped(o.undecodable).c_str(), bytes.c_str(),
                    bad_run_text(o).c_str());
      }
    }
  }
  // A failed flush, for example a full disk or a closed pipe, turns a finished run into
  // kExitFailed.
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
}

}  // namespace nucore::tool
