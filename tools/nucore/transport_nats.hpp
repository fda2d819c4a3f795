// Packets through a NATS cluster with JetStream: a sink that publishes each
// packet with a message id and waits for the stream's acknowledgements, a
// source that reads one partition through its durable pull consumer, and
// the layout senders, servers and receivers agree on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "transport.hpp"

namespace nucore::tool {

// The names a cluster's senders, servers and receivers share. A sender
// publishes on "<prefix>.<aid>"; every server maps that subject to
// "<prefix>.<k>.<aid>" with k = partition(partitions, aid); the stream keeps
// "<prefix>.*.*"; partition k is read by the durable consumer "p<k>".
struct ClusterLayout {
  std::string prefix = "sensors";
  std::string stream = "NUCORE";
  uint64_t partitions = 4;
  uint64_t replicas = 3;
  uint64_t duplicate_window_s = 120;
  uint64_t ack_wait_s = 10;
  // A partition's consumer lets one message out at a time: the next is
  // handed out only once it is acknowledged, so none overtakes another.
  static constexpr uint64_t kMaxAckPending = 1;

  [[nodiscard]] std::string partition_filter(uint64_t k) const {
    return prefix + "." + std::to_string(k) + ".*";
  }
  [[nodiscard]] static std::string consumer_name(uint64_t k) { return "p" + std::to_string(k); }
};

// The layout's options (--prefix, --stream, --partitions, ...) shared by
// cluster-config and receive.
inline constexpr OptionDef kLayoutOptions[] = {{"--prefix", true},     {"--stream", true},
                                               {"--partitions", true}, {"--replicas", true},
                                               {"--dup-window", true}, {"--ack-wait", true}};

[[nodiscard]] std::optional<ClusterLayout> layout_from_options(const Options &options,
                                                               std::string &error);

// The part of the server configuration every server of the cluster needs,
// identical on each: the subject mapping to the partitions.
[[nodiscard]] std::string server_mapping_config(const ClusterLayout &layout);

// The stream and a partition's consumer as the JSON the server's API takes.
[[nodiscard]] std::string stream_config_json(const ClusterLayout &layout);
[[nodiscard]] std::string consumer_config_json(const ClusterLayout &layout, uint64_t k);

// Creates the stream and one durable consumer per partition through the
// server at url; what exists already is checked, not changed.
[[nodiscard]] bool create_cluster_objects(const std::string &url, const ClusterLayout &layout,
                                          std::string &error);

struct NatsOptions {
  std::string url;               // nats://HOST:PORT[,nats://HOST:PORT...]
  std::string subject_template;  // send: "sensors.{aid}"
  std::string sender_id;         // send: the message id's prefix
  uint64_t in_flight = 4096;     // send: messages awaiting acknowledgement
  uint64_t ack_timeout_s = 60;   // send: give up after this long without progress
  ClusterLayout layout;          // receive
  uint64_t partition = 0;        // receive
  std::string state_dir;         // receive: where the last acknowledged position is kept
  uint64_t idle_exit_s = 0;      // receive: 0 runs until stopped
};

// "sensors.{aid}" with the address put in; nullopt when the result is no
// subject one can publish on (empty tokens, wildcards, white space).
[[nodiscard]] std::optional<std::string> nats_subject_for(std::string_view subject_template,
                                                          uint32_t aid);

// The options that choose a NATS cluster, for send and receive.
inline constexpr OptionDef kNatsOptions[] = {
    {"--nats", true},     {"--subject", true},   {"--sender-id", true},  {"--partition", true},
    {"--prefix", true},   {"--stream", true},    {"--partitions", true}, {"--replicas", true},
    {"--ack-wait", true}, {"--dup-window", true}};

inline constexpr const char *kNatsSendHelp =
    "\n"
    "through a NATS cluster with JetStream:\n"
    "  --nats URL           nats://HOST:PORT, several separated by commas\n"
    "  --subject TEMPLATE   the subject of a packet, \"{aid}\" replaced by its device\n"
    "                       address (default sensors.{aid})\n"
    "  --sender-id ID       the prefix of the message ids the stream de-duplicates by\n"
    "                       (default: random); give the same one to a sender that\n"
    "                       sends the same input again\n"
    "  --in-flight N        messages awaiting the stream's acknowledgement (4096)\n"
    "  --ack-timeout S      give up after S seconds without acknowledgements (60)\n";

inline constexpr const char *kNatsReceiveHelp =
    "\n"
    "through a NATS cluster with JetStream:\n"
    "  --nats URL           nats://HOST:PORT, several separated by commas\n"
    "  --stream NAME        the stream (default NUCORE)\n"
    "  --partition K        read partition K through the durable consumer pK\n"
    "  --prefix P           the subjects' prefix (default sensors; partition K is\n"
    "                       P.K.*)\n"
    "  --idle-exit S        end after S seconds without a message\n"
    "  --registry-root DIR  also keeps the stream position of the last message\n"
    "                       written, so that a message delivered again after a\n"
    "                       crash is skipped, not written twice\n"
    "  (--ack-wait S: for a consumer that does not exist yet; see nucore\n"
    "   cluster-config)\n";

// The cluster the options name; nullopt without --nats, and nullopt with
// error set when an option is wrong.
[[nodiscard]] std::optional<NatsOptions> nats_from_options(const Options &options, bool for_receive,
                                                           std::string &error);

// The name a partition's receiver keeps its ledger under: "nats-<stream>-p<k>".
[[nodiscard]] inline std::string nats_ledger_name(const NatsOptions &options) {
  return "nats-" + options.layout.stream + "-" + ClusterLayout::consumer_name(options.partition);
}

[[nodiscard]] std::unique_ptr<PacketSink> nats_sink(const NatsOptions &options, std::string &error);
[[nodiscard]] std::unique_ptr<PacketSource> nats_source(const NatsOptions &options,
                                                        std::string &error);

}  // namespace nucore::tool
