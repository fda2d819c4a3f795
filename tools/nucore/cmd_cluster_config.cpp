// nucore cluster-config: the server and stream configuration of a
// partitioned NATS cluster, printed or created.
#include <cstdio>
#include <string>

#include "commands.hpp"
#include "transport_nats.hpp"

namespace nucore::tool {
namespace {

// Printed by command_options for --help. It describes the layout options that kLayoutOptions adds,
// so a change to those options or their defaults needs the same change here.
constexpr const char *kHelp =
    "usage: nucore cluster-config [options]\n"
    "\n"
    "Prints the configuration of a NATS cluster with JetStream that spreads\n"
    "devices over N partitions: senders publish on PREFIX.<aid>; every server\n"
    "maps that subject to PREFIX.<k>.<aid>, k a hash of the address modulo N, so\n"
    "all packets of a device land in one partition, in order; one stream keeps\n"
    "PREFIX.*.* (file storage, replicated, de-duplicated by message id, each\n"
    "message kept until its partition's receiver acknowledges it); partition k\n"
    "is read by the durable pull consumer pK with explicit acknowledgement, one\n"
    "message out at a time (max_ack_pending 1), so that none overtakes another.\n"
    "\n"
    "options:\n"
    "  --print WHAT         server (the mappings block for every server's file),\n"
    "                       stream (the stream's JSON), consumers (one JSON line\n"
    "                       per partition) or all (default)\n"
    "  --create URL         create the stream and the consumers through the server\n"
    "                       at URL instead (what exists is checked, not changed)\n"
    "  --partitions N       partitions (default 4)\n"
    "  --prefix P           the subjects' prefix (default sensors)\n"
    "  --stream NAME        the stream (default NUCORE)\n"
    "  --replicas N         copies of the stream and consumers (default 3)\n"
    "  --dup-window S       seconds a message id is remembered (default 120)\n"
    "  --ack-wait S         seconds before an unacknowledged message goes out again\n"
    "                       (default 10)\n"
    "\n"
    "Gateways that speak MQTT publish on PREFIX/<aid> to the servers' MQTT\n"
    "listener: the topic arrives as the subject PREFIX.<aid>.\n";

// --print and --create both take a value. Listing --help is harmless, since command_options
// accepts it unlisted anyway.
constexpr OptionDef kOwnOptions[] = {{"--print", true}, {"--create", true}, {"--help", false}};
// The command's own options followed by the shared layout options that layout_from_options reads,
// joined at compile time into one table.
constexpr auto kOptions = join_options(kOwnOptions, kLayoutOptions);

}  // namespace

// The checks run in a fixed order: help, version and usage errors, then the layout, then stray
// file arguments. Only after all of them does the command either create the objects or print.
int run_cluster_config(std::span<char *const> args) {
  int status = kExitOk;
  const auto options = command_options("cluster-config", args, kOptions, {kHelp}, status);
  if (!options) return status;
  std::string error;
  // A bad layout value is a usage error (status 2), reported with the message layout_from_options
  // wrote into error.
  const auto layout = layout_from_options(*options, error);
  if (!layout) {
    report("cluster-config", error);
    return kExitUsage;
  }
  if (!options->positional.empty()) {
    report("cluster-config", "takes no file (see nucore cluster-config --help)");
    return kExitUsage;
  }
  // --create talks to a server rather than printing. A failure there means the cluster was not set
  // up, so it returns status 1 instead of 2.
  if (auto url = options->get("--create")) {
    if (options->has("--print")) {
      report("cluster-config", "--print and --create exclude each other");
      return kExitUsage;
    }
    if (!create_cluster_objects(*url, *layout, error)) {
      report("cluster-config", error);
      return kExitFailed;
    }
    return kExitOk;
  }
  // Each matching section is appended in turn, so "all" gets the server mappings, then the stream,
  // then the consumers.
  const std::string what = options->get("--print").value_or("all");
  std::string out;
  if (what == "server" || what == "all") out += server_mapping_config(*layout);
  if (what == "stream" || what == "all") {
    // The "#" headings go in only for "all", to mark where each part begins in the combined
    // output.
    if (what == "all") out += "\n# The stream ($JS.API.STREAM.CREATE." + layout->stream + ")\n";
    out += stream_config_json(*layout) + "\n";
  }
  if (what == "consumers" || what == "all") {
    if (what == "all")
      out += "\n# One durable consumer per partition ($JS.API.CONSUMER.DURABLE.CREATE)\n";
    // One consumer line per partition k from 0 to partitions-1. With the default of 4, that is
    // four JSON lines.
    for (uint64_t k = 0; k < layout->partitions; ++k) {
      out += consumer_config_json(*layout, k) + "\n";
    }
  }
  // An unknown --print value matches none of the four branches and leaves out empty, which is how
  // it is detected here.
  if (out.empty()) {
    report("cluster-config", "--print is server, stream, consumers or all, not \"" + what + "\"");
    return kExitUsage;
  }
  std::fputs(out.c_str(), stdout);
  return kExitOk;
}

}  // namespace nucore::tool
