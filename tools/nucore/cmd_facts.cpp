// nucore facts: the demo's facts as JSON lines, ready for nucore send.
#include <cstdio>
#include <vector>

#include "commands.hpp"

namespace nucore::tool {
namespace {

// The text stops at "options:" because command_options prints kSourceHelp after it, and that
// supplies the option lines.
constexpr const char *kHelp =
    "usage: nucore facts [options]\n"
    "\n"
    "Writes the facts of the demo as JSON lines (the input of 'nucore send'):\n"
    "a simulated fleet of room-climate nodes, or the readings of a CSV file.\n"
    "\n"
    "options:\n";

}  // namespace

// The source options are shared with nucore demo. --csv excludes the simulated-fleet options.
// Without --csv the fleet defaults to 16 nodes, 200000 facts and seed 1.
std::unique_ptr<FactSource> source_from_options(const Options &options, std::string &error) {
  if (auto csv = options.get("--csv")) {
    for (const char *name : {"--nodes", "--facts", "--seed"}) {
      if (options.has(name)) {
        error = std::string(name) + " applies to the simulated fleet, not to --csv";
        return nullptr;
      }
    }
    return room_climate_csv(*csv, error);
  }
  uint64_t nodes = 16, facts = 200000, seed = 1;
  // Maps each option name to the variable it sets, so one loop can parse all three.
  const std::pair<const char *, uint64_t *> numbers[] = {
      {"--nodes", &nodes}, {"--facts", &facts}, {"--seed", &seed}};
  for (const auto &[name, target] : numbers) {
    const auto text = options.get(name);
    if (!text) continue;
    // --nodes is capped at 100000, which keeps the uint32_t cast below in range. The other two may
    // take any uint64_t value.
    const uint64_t max = std::string_view(name) == "--nodes" ? 100000 : UINT64_MAX;
    const auto value = parse_count(*text, max);
    // Zero is accepted for --facts and --seed but not for --nodes. The error message names the
    // range only for --nodes.
    if (!value || (*value == 0 && target == &nodes)) {
      error = std::string(name) + " needs a whole number" +
              (target == &nodes ? " from 1 to 100000" : "") + ", not \"" + *text + "\"";
      return nullptr;
    }
    *target = *value;
  }
  return simulated_fleet(static_cast<uint32_t>(nodes), facts, seed);
}

// With --vocab the vocabulary is loaded from that file, and a load failure leaves the reason in
// error. Otherwise the built-in vocabulary is used.
std::optional<Vocabulary> vocabulary_from_options(const Options &options, std::string &error) {
  if (auto path = options.get("--vocab")) return load_vocabulary(*path, error);
  return default_vocabulary();
}

// Streams one JSON line per fact through write_output, so the output never holds more than one
// line. The first failed write ends the command with status 1.
int run_facts(std::span<char *const> args) {
  std::vector<OptionDef> known(std::begin(kSourceOptions), std::end(kSourceOptions));
  known.push_back({"--help", false});
  int status = kExitOk;
  const auto options = command_options("facts", args, known, {kHelp, kSourceHelp}, status);
  if (!options) return status;
  std::string error;
  if (!options->positional.empty()) {
    report("facts", "takes no file arguments (see nucore facts --help)");
    return kExitUsage;
  }
  auto source = source_from_options(*options, error);
  if (!source) {
    report("facts", error);
    return kExitUsage;
  }
  Fact fact;
  std::string line;
  while (source->next(fact)) {
    line.clear();
    append_fact_json(line, fact);
    line += '\n';
    if (!write_output("facts", line)) return kExitFailed;
  }
  // A source error found after the loop ends the command with status 1. The lines written before
  // the error stay in the output.
  if (!source->error().empty()) {
    report("facts", source->error());
    return kExitFailed;
  }
  return finish_output("facts") ? kExitOk : kExitFailed;
}

}  // namespace nucore::tool
