// nucore: the command-line face of the brenvolquist_nucore library.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "library.hpp"

namespace {

// Printed to standard error with the usage status when no command is given, and to standard output
// with success for --help, -h or help.
constexpr const char *kHelp =
    "usage: nucore <command> [options]\n"
    "\n"
    "Sends sensor facts as compact packets (FULL, DIFF, HEART) and reads them back.\n"
    "\n"
    "commands:\n"
    "  demo      run a fleet of sensor nodes through sender and receiver, check\n"
    "            every fact, report bytes on the wire and speed\n"
    "  facts     write the demo's facts as JSON lines\n"
    "  send      facts as JSON lines in, one Base64 packet per line out\n"
    "  receive   Base64 packets in, one decoded JSON fact per line out\n"
    "  inspect   show a packet's header, body and checksums\n"
    "  cluster-config  the configuration of a partitioned NATS cluster\n"
    "  simulate  send facts through a lossy channel, with and without the refresh\n"
    "            policy, and count the facts that come back right, wrong or not at all\n"
    "\n"
    "  nucore facts | nucore send | nucore receive --format facts\n"
    "\n"
    "Run 'nucore <command> --help' for the options of a command, 'nucore --version'\n"
    "(or 'nucore <command> --version') for the library's version. 'man nucore'\n"
    "describes every command.\n";

// A subcommand's name and entry point; the entry point gets only the arguments that follow the
// command name.
struct Command {
  std::string_view name;
  int (*run)(std::span<char *const>);
};

// Searched front to back for an exact name match; a new command needs an entry here as well as its
// line in kHelp.
constexpr Command kCommands[] = {
    {"demo", nucore::tool::run_demo},
    {"facts", nucore::tool::run_facts},
    {"send", nucore::tool::run_send},
    {"receive", nucore::tool::run_receive},
    {"inspect", nucore::tool::run_inspect},
    {"simulate", nucore::tool::run_simulate},
    {"cluster-config", nucore::tool::run_cluster_config},
};

}  // namespace

int main(int argc, char **argv) {
  // argv as a span of argc entries: args[0] is the program name and args[1] the command.
  const std::span<char *const> args(argv, static_cast<size_t>(argc));
  if (args.size() < 2) {
    std::fputs(kHelp, stderr);
    return nucore::tool::kExitUsage;
  }
  const std::string_view name = args[1];
  // These four names are handled before the table, so no command can use them.
  if (name == "--help" || name == "-h" || name == "help" || name == "--version") {
    const std::string text =
        name == "--version" ? nucore::tool::library_version() + "\n" : std::string(kHelp);
    // A short or failed write, or a failed flush such as one to a closed pipe, turns into a
    // failure status with the errno message.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      std::fprintf(stderr, "nucore: cannot write the output: %s\n", std::strerror(errno));
      return nucore::tool::kExitFailed;
    }
    return nucore::tool::kExitOk;
  }
  for (const auto &command : kCommands) {
    // The first match wins; the command gets the arguments from args[2] on, possibly none.
    if (command.name == name) return command.run(args.subspan(2));
  }
  // The unknown name is echoed exactly as given.
  std::fprintf(stderr, "nucore: unknown command \"%s\" (see nucore --help)\n", args[1]);
  return nucore::tool::kExitUsage;
}
