// How packets leave 'nucore send' and reach 'nucore receive': Base64 lines
// on standard output, or one binary message per packet through a broker.
//
// A sink publishes one packet per message, keyed by the packet's device
// address, and counts the messages the far side has acknowledged. A source
// hands over messages in arrival order and takes them back as acknowledged
// only when the receiver says so: after the message's fact is written and
// flushed and the device's registry saved. A receiver that dies before that
// gets the message again.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"

namespace nucore::tool {

class PacketSink {
 public:
  virtual ~PacketSink() = default;

  // Hands one packet of device aid to the transport; it may wait while too
  // many messages are unacknowledged. false with a reason in error when the
  // transport has given up.
  [[nodiscard]] virtual bool publish(uint32_t aid, std::string_view packet, std::string &error) = 0;

  // Sends on what the sink holds back for a batch (the Base64 lines) without
  // waiting for acknowledgements; the sender calls it when its input pauses.
  [[nodiscard]] virtual bool flush(std::string &error) = 0;

  // Waits until every published message is acknowledged or the transport
  // gives up. false with a reason in error when some were not.
  [[nodiscard]] virtual bool finish(std::string &error) = 0;

  [[nodiscard]] virtual uint64_t published() const = 0;
  [[nodiscard]] virtual uint64_t acknowledged() const = 0;
};

struct Delivery {
  std::string key;      // the topic or subject the message came on
  std::string payload;  // the packet
};

class PacketSource {
 public:
  virtual ~PacketSource() = default;

  // Waits for messages and appends them to out, in arrival order. Returns
  // false once the source has ended (error says why when it failed; it is
  // empty at a clean end). A true answer may add nothing (a timeout).
  [[nodiscard]] virtual bool next(std::vector<Delivery> &out, std::string &error) = 0;

  // Acknowledges the first count messages handed over since the last call,
  // in order. A count smaller than the number handed over drops the
  // others unacknowledged: the transport delivers them again. false with a
  // reason in error when the acknowledgement could not be sent; the
  // messages then come again.
  [[nodiscard]] virtual bool acknowledge(size_t count, std::string &error) = 0;

  // true when the source itself skips messages that come again after their
  // facts were written (by their position in a stream); the receiver then
  // keeps no ledger of its own.
  [[nodiscard]] virtual bool tracks_written() const { return false; }
};

// The options that choose a broker, shared by send and receive.
inline constexpr OptionDef kTransportOptions[] = {
    {"--mqtt", true},      {"--topic", true},     {"--client-id", true},
    {"--qos", true},       {"--username", true},  {"--password-file", true},
    {"--cafile", true},    {"--in-flight", true}, {"--ack-timeout", true},
    {"--idle-exit", true}, {"--keepalive", true}};

// A command's own options followed by the transports'.
template <size_t... N>
constexpr std::array<OptionDef, (N + ...)> join_options(const OptionDef (&...lists)[N]) {
  std::array<OptionDef, (N + ...)> out{};
  size_t at = 0;
  ((std::copy(lists, lists + N, out.begin() + at), at += N), ...);
  return out;
}

// Without the option that names a transport, none of its other options may
// stand: false with error naming the first one found.
[[nodiscard]] bool no_stray_options(const Options &options, std::span<const OptionDef> defs,
                                    std::string_view needed, std::string &error);

inline constexpr const char *kTransportHelp =
    "\n"
    "over a broker:\n"
    "  --mqtt URL           mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883)\n"
    "  --client-id ID       the session's client id\n"
    "  --qos N              0, 1 (default) or 2 (send only)\n"
    "  --username NAME      the broker user; the password comes from --password-file\n"
    "                       (its first line) or the NUCORE_MQTT_PASSWORD environment\n"
    "                       variable, never from the command line\n"
    "  --password-file FILE\n"
    "  --cafile FILE        the certificate authorities for TLS (mqtts:// without it\n"
    "                       uses the system's)\n"
    "  --keepalive S        seconds between pings (default 30)\n";

// The options --mqtt and friends name, with the password read.
struct BrokerOptions {
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string topic;
  std::string client_id;
  int qos = 1;
  std::string username;
  std::optional<std::string> password;
  std::string cafile;
  uint64_t in_flight = 100;
  uint64_t ack_timeout_s = 60;
  uint64_t idle_exit_s = 0;  // 0: run until stopped
  int keepalive_s = 30;
};

// The broker the options name; nullopt without --mqtt. error is set (and
// nullopt returned) when an option is wrong; for_receive asks for a
// --client-id and allows --idle-exit.
[[nodiscard]] std::optional<BrokerOptions> broker_from_options(const Options &options,
                                                               bool for_receive,
                                                               std::string &error);

// The topic of device aid: template with every "{aid}" replaced by the
// address in decimal.
[[nodiscard]] std::string topic_for(std::string_view topic_template, uint32_t aid);

// A sink that writes each packet to the descriptor in the given output form:
// "base64" or "hex" (one packet per line) or "binary" (each packet after its
// 4-byte big-endian length).
[[nodiscard]] std::unique_ptr<PacketSink> line_sink(int fd, std::string_view format);

// A sink and a source through an MQTT broker; nullptr with a reason in error
// when the client cannot be set up (a broker that is not there yet is not
// an error: the client keeps trying).
[[nodiscard]] std::unique_ptr<PacketSink> mqtt_sink(const BrokerOptions &broker,
                                                    std::string &error);
[[nodiscard]] std::unique_ptr<PacketSource> mqtt_source(const BrokerOptions &broker,
                                                        std::string &error);

// Writes all of text to fd, retrying short writes and interrupts.
[[nodiscard]] bool write_all(int fd, std::string_view text);

// The device address in a packet's header; nullopt for a packet too short
// or malformed to carry one.
[[nodiscard]] std::optional<uint32_t> packet_device(std::string_view packet);

}  // namespace nucore::tool
