// The transport options, the Base64 line sink and helpers shared by the
// transports.
#include "transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "brenvolquist_nucore.h"
#include "packet_text.hpp"

namespace nucore::tool {
namespace {

// One packet in the chosen output form.
void append_packet_text(std::string &out, std::string_view packet, std::string_view format) {
  // The binary form puts a 4-byte big-endian length before the bytes and no line end: a 300-byte
  // packet gets the prefix 00 00 01 2C.
  if (format == "binary") {
    const auto n = static_cast<uint32_t>(packet.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    out += packet;
    return;
  }
  if (format == "hex") {
    // Each byte becomes two lowercase digits, high half first, so byte 0xA7 is written "a7".
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const char c : packet) {
      out += kDigits[(static_cast<uint8_t>(c) >> 4) & 15];
      out += kDigits[static_cast<uint8_t>(c) & 15];
    }
  } else {
    // Any format other than "binary" and "hex" is written as Base64.
    append_base64(out, packet);
  }
  out += '\n';
}

// Buffers the text of published packets and writes it in batches; acknowledged() counts the
// packets whose text has been handed whole to the descriptor.
class LineSink final : public PacketSink {
 public:
  LineSink(int fd, std::string format) : fd_(fd), format_(std::move(format)) {}
  // A last flush on destruction; its error has nowhere to go and is dropped.
  ~LineSink() override {
    std::string ignored;
    (void)finish(ignored);
  }
  LineSink(const LineSink &) = delete;
  LineSink &operator=(const LineSink &) = delete;

  bool publish(uint32_t /*aid*/, std::string_view packet, std::string &error) override {
    append_packet_text(buffer_, packet, format_);
    ++published_;
    // The buffer goes out once it holds 64 KiB (65536 bytes); smaller batches wait for flush or
    // finish.
    if (buffer_.size() >= (1 << 16)) return flush(error);
    return true;
  }
  bool finish(std::string &error) override { return flush(error); }
  bool flush(std::string &error) override {
    // On a failed write the buffered text is discarded too, and acknowledged_ keeps its earlier
    // value.
    if (!buffer_.empty() && !write_all(fd_, buffer_)) {
      error = std::string("cannot write the output: ") + std::strerror(errno);
      buffer_.clear();
      return false;
    }
    buffer_.clear();
    // Every packet published so far has now reached the descriptor.
    acknowledged_ = published_;
    return true;
  }
  uint64_t published() const override { return published_; }
  uint64_t acknowledged() const override { return acknowledged_; }

 private:
  int fd_;
  std::string format_;
  std::string buffer_;
  uint64_t published_ = 0;
  uint64_t acknowledged_ = 0;
};

// The first line of a file, without its line end.
std::optional<std::string> first_line(const std::string &path, std::string &error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the password file " + path;
    return std::nullopt;
  }
  std::string text;
  char chunk[512];
  ssize_t n;
  // Stops reading once 65536 bytes are held (a last chunk may add up to 511 more), since only the
  // first line is kept.
  while ((n = read(fd, chunk, sizeof chunk)) > 0 && text.size() < (1 << 16)) {
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  if (n < 0) {
    error = "cannot read the password file " + path;
    return std::nullopt;
  }
  // With no line end, find gives npos and min keeps the whole text; a trailing '\r' of a CRLF line
  // is then removed.
  text.resize(std::min(text.find('\n'), text.size()));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace

// Only EINTR is retried; any other error returns false with errno left for the caller to report.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Only a return of 1 counts as a parsed header; the address is taken from the sixth slot, narrowed
// to 32 bits.
std::optional<uint32_t> packet_device(std::string_view packet) {
  uint64_t slot[9] = {};
  if (bq_parse_header_min(reinterpret_cast<const uint8_t *>(packet.data()), packet.size(), slot,
                          9) != 1) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(slot[5]);
}

// "sensors/{aid}/x" with aid 42: "sensors/" is copied, "42" added, the search resumes 5 characters
// on and the last substr (count clamped at npos) adds "/x", giving "sensors/42/x".
std::string topic_for(std::string_view topic_template, uint32_t aid) {
  std::string out;
  const std::string address = std::to_string(aid);
  for (size_t at = 0;;) {
    const size_t found = topic_template.find("{aid}", at);
    out += topic_template.substr(at, found - at);
    if (found == std::string_view::npos) break;
    out += address;
    at = found + 5;
  }
  return out;
}

std::unique_ptr<PacketSink> line_sink(int fd, std::string_view format) {
  return std::make_unique<LineSink>(fd, std::string(format));
}

// Fails on the first option of defs, in their order, that was given.
bool no_stray_options(const Options &options, std::span<const OptionDef> defs,
                      std::string_view needed, std::string &error) {
  for (const OptionDef &def : defs) {
    if (options.has(def.name)) {
      error = std::string(def.name) + " needs " + std::string(needed);
      return false;
    }
  }
  return true;
}

std::optional<BrokerOptions> broker_from_options(const Options &options, bool for_receive,
                                                 std::string &error) {
  // Without --mqtt the result is nullopt either way; error is left empty unless a transport option
  // stands alone, which is how the caller tells the two apart.
  const auto url = options.get("--mqtt");
  if (!url) {
    (void)no_stray_options(options, kTransportOptions, "--mqtt", error);
    return std::nullopt;
  }
  BrokerOptions broker;
  std::string_view rest = *url;
  if (rest.starts_with("mqtt://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("mqtts://")) {
    rest.remove_prefix(8);
    broker.tls = true;
    broker.port = 8883;
  } else {
    error = "--mqtt needs mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not \"" + *url + "\"";
    return std::nullopt;
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('@') != std::string_view::npos) {
    error = "--mqtt takes no user or password in the URL; use --username and --password-file";
    return std::nullopt;
  }
  std::string_view host = rest;
  // "[::1]:1884" gives host "::1" and leaves ":1884" to parse as the port.
  if (rest.starts_with('[')) {  // [v6 address]:port
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      error = "--mqtt: unclosed '[' in \"" + *url + "\"";
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
  } else {
    // The last colon splits host and port: "host:1884" gives ":1884"; with no colon rest becomes
    // empty and the default port stays.
    const size_t colon = rest.rfind(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (!rest.empty()) {
    // A remainder not starting with ':' (as "[::1]x") is treated as a bad port; 0 is refused as
    // well.
    const auto port = rest.starts_with(':') ? parse_count(rest.substr(1), 65535) : std::nullopt;
    if (!port || *port == 0) {
      error = "--mqtt: the port is a number from 1 to 65535 in \"" + *url + "\"";
      return std::nullopt;
    }
    broker.port = static_cast<int>(*port);
  }
  // A '/' left in the host means the URL carried a path.
  if (host.empty() || host.find('/') != std::string_view::npos) {
    error = "--mqtt needs a host name in \"" + *url + "\"";
    return std::nullopt;
  }
  broker.host = host;

  const auto topic = options.get("--topic");
  if (!topic || topic->empty()) {
    error = for_receive ? "--mqtt needs --topic FILTER (e.g. sensors/#)"
                        : "--mqtt needs --topic TEMPLATE (e.g. sensors/{aid})";
    return std::nullopt;
  }
  broker.topic = *topic;
  // Send publishes on the topic itself, so wildcards and NUL bytes are refused there.
  if (!for_receive &&
      (topic->find_first_of("+#") != std::string::npos || topic->find('\0') != std::string::npos)) {
    error = "--topic of send names one topic per device; '+' and '#' are for receive";
    return std::nullopt;
  }
  broker.client_id = options.get("--client-id").value_or("");
  if (for_receive && broker.client_id.empty()) {
    error = "--mqtt needs --client-id ID: the broker keeps the session under it";
    return std::nullopt;
  }
  // Each given option is parsed with parse_count capped at max, then checked against min; qos and
  // keepalive go through locals because their fields are int.
  struct Number {
    const char *name;
    uint64_t min, max;
    uint64_t *target;
  };
  uint64_t qos = 1, keepalive = 30;
  const Number numbers[] = {{"--qos", 0, 2, &qos},
                            {"--in-flight", 1, 65535, &broker.in_flight},
                            {"--ack-timeout", 1, 86400, &broker.ack_timeout_s},
                            {"--idle-exit", 1, 86400, &broker.idle_exit_s},
                            {"--keepalive", 5, 65535, &keepalive}};
  for (const Number &number : numbers) {
    if (auto text = options.get(number.name)) {
      const auto value = parse_count(*text, number.max);
      if (!value || *value < number.min) {
        error = std::string(number.name) + " needs a whole number from " +
                std::to_string(number.min) + " to " + std::to_string(number.max) + ", not \"" +
                *text + "\"";
        return std::nullopt;
      }
      *number.target = *value;
    }
  }
  // Options of the other command are refused only after all of them were parsed.
  if (for_receive ? options.has("--in-flight") || options.has("--ack-timeout")
                  : options.has("--idle-exit")) {
    error = for_receive ? "--in-flight and --ack-timeout are options of send"
                        : "--idle-exit is an option of receive";
    return std::nullopt;
  }
  if (for_receive && qos == 2) {
    // The client library confirms a QoS 2 message (PUBREC) before it hands
    // it over; a receiver killed before writing the fact would lose it.
    error =
        "receive takes --qos 0 or 1: at QoS 2 a message is confirmed before its fact is "
        "written";
    return std::nullopt;
  }
  broker.qos = static_cast<int>(qos);
  broker.keepalive_s = static_cast<int>(keepalive);
  broker.username = options.get("--username").value_or("");
  // --password-file wins; the environment variable is used only when --username is given, so the
  // check below can only fail for a password file.
  if (auto path = options.get("--password-file")) {
    broker.password = first_line(*path, error);
    if (!broker.password) return std::nullopt;
  } else if (const char *env = std::getenv("NUCORE_MQTT_PASSWORD");
             env != nullptr && !broker.username.empty()) {
    broker.password = env;
  }
  if (broker.password && broker.username.empty()) {
    error = "a password needs --username";
    return std::nullopt;
  }
  broker.cafile = options.get("--cafile").value_or("");
  if (!broker.cafile.empty()) broker.tls = true;
  return broker;
}

}  // namespace nucore::tool
