// nucore inspect: a packet's header, body and checksums in readable form.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "brenvolquist_nucore.h"
#include "commands.hpp"
#include "json.hpp"
#include "library.hpp"
#include "packet_text.hpp"

namespace nucore::tool {
namespace {

// Printed by command_options for --help. Its layout line matches the offsets inspect() reads.
constexpr const char *kHelp =
    "usage: nucore inspect [options] [PACKET...]\n"
    "\n"
    "Shows the header fields, the body and the checksums of each packet given as\n"
    "an argument, or of each line of standard input when none is given. Packets\n"
    "are read as hex when they consist of hex digits (spaces, ':' and a leading\n"
    "0x allowed), as standard Base64 otherwise.\n"
    "\n"
    "Layout: command | route count | addresses (4 bytes each) | tid |\n"
    "        timestamp (6 bytes) | body | CRC-8 of the body | CRC-16 of all before\n"
    "\n"
    "options:\n"
    "  --hex            read packets as hex\n"
    "  --base64         read packets as Base64\n"
    "  --json           one JSON object per packet and line instead of text:\n"
    "                   {\"input\",\"bytes\",\"ok\",\"cmd\",\"command\",\"secure\",\n"
    "                    \"route\",\"source_aid\",\"tid\",\"timestamp_raw\",\"body_bytes\",\n"
    "                    \"body_hex\",\"line\" (FULL),\"crc8\",\"crc8_ok\",\"crc16\",\n"
    "                    \"crc16_ok\"}, or {\"input\",\"ok\":false,\"error\"}\n"
    "  --max-line BYTES the longest input line (default 67108864)\n"
    "\n"
    "Exit status 1 when a packet cannot be read or a checksum does not match.\n";

constexpr OptionDef kOptions[] = {{"--hex", false},
                                  {"--base64", false},
                                  {"--json", false},
                                  {"--max-line", true},
                                  {"--help", false}};

// The number of values bq_parse_header_min fills in. inspect() reads slots 0 and 2 through 8.
constexpr size_t kHeaderSlots = 9;

// Reads a big-endian 32-bit value. For example, the bytes 00 00 01 02 give 258.
uint32_t get_u32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Keeps only the low byte, so the output is always "0x" plus two digits and fits the 8-byte buffer
// with its terminator.
std::string hex8(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
  return buf;
}

std::string hex16(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
  return buf;
}

// The timestamp as a UTC time, read as milliseconds from 1e11 on and as
// seconds below (as a compressor with ts_to_ms reads it).
std::string utc_time(uint64_t raw) {
  // The threshold is 1e11. For example, raw 100000000005 is read as milliseconds, giving 100000000
  // seconds and ".005", while 99999999999 is read as seconds.
  const bool millis = raw >= 100000000000ull;
  const auto seconds = static_cast<time_t>(millis ? raw / 1000 : raw);
  std::tm tm{};
  // A time gmtime_r cannot convert gives "", so the text output then shows empty parentheses.
  if (gmtime_r(&seconds, &tm) == nullptr) return "";
  char buf[48];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (millis) {
    std::snprintf(buf, sizeof buf, ".%03u", static_cast<unsigned>(raw % 1000));
    out += buf;
  }
  return out + " UTC";
}

// Requires valid UTF-8 and rejects every byte below 0x20, tab and newline included, so the line
// stays on one output line.
bool printable(std::string_view bytes) {
  if (!is_utf8(bytes)) return false;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// What inspect finds in one packet.
struct Inspection {
  // body is a view into the packet, so it is valid only while the packet's bytes live.
  size_t bytes = 0;
  std::string error;  // set when the header cannot be read
  uint8_t cmd = 0;
  bool secure = false;
  std::vector<uint32_t> route;
  uint64_t source = 0, tid = 0, timestamp = 0;
  std::string_view body;
  uint8_t crc8_read = 0, crc8 = 0;
  uint16_t crc16_read = 0, crc16 = 0;
  bool crc16_ok = false;

  // The CRC-8 is compared here, while the CRC-16 result is taken from the parser's own check in
  // slot 8.
  [[nodiscard]] bool good() const { return error.empty() && crc8 == crc8_read && crc16_ok; }
};

Inspection inspect(std::string_view packet) {
  Inspection in;
  in.bytes = packet.size();
  const auto *bytes = reinterpret_cast<const uint8_t *>(packet.data());
  uint64_t slot[kHeaderSlots] = {};
  // Anything other than 1 counts as unreadable. The size message uses the route count from byte 1:
  // a count of 2 needs at least 4·2 + 12 = 20 bytes, and with fewer than 2 bytes the minimum given
  // is 12.
  if (bq_parse_header_min(bytes, packet.size(), slot, kHeaderSlots) != 1) {
    const size_t need = packet.size() >= 2 ? 4 * size_t{bytes[1]} + 12 : 12;
    in.error = "too short: a packet with " +
               (packet.size() >= 2 ? std::to_string(bytes[1]) : std::string("its")) +
               " route entries has at least " + std::to_string(need) + " bytes";
    return in;
  }
  in.cmd = static_cast<uint8_t>(slot[0]);
  in.secure = slot[2] != 0;
  // The route addresses follow the command and count bytes, four bytes each, starting at offset 2.
  for (size_t i = 0; i < static_cast<size_t>(slot[3]); ++i) {
    in.route.push_back(get_u32(bytes + 2 + 4 * i));
  }
  in.source = slot[5];
  in.tid = slot[6];
  in.timestamp = slot[7];
  const size_t body_at = static_cast<size_t>(slot[4]) + 7;
  // The body starts 7 bytes past the offset in slot 4 and ends before the last 3 bytes, which hold
  // the CRC-8 and the CRC-16.
  in.body = packet.substr(body_at, packet.size() - body_at - 3);
  in.crc8_read = bytes[packet.size() - 3];
  // The CRC-8 is recomputed over the body alone, with polynomial 0x07 and initial value 0, to
  // compare with the stored byte.
  in.crc8 = bq_crc8(reinterpret_cast<const uint8_t *>(in.body.data()), in.body.size(), 0x07, 0x00);
  // The stored CRC-16 is big-endian in the last two bytes. The computed one covers everything
  // before them and is used only for display in a mismatch.
  in.crc16_read = static_cast<uint16_t>((bytes[packet.size() - 2] << 8) | bytes[packet.size() - 1]);
  in.crc16 = bq_crc16_ccitt_pub(bytes, packet.size() - 2, 0x1021, 0xFFFF);
  in.crc16_ok = slot[8] == 1;
  return in;
}

std::string as_text(const Inspection &in) {
  std::string out = "packet     " + std::to_string(in.bytes) + " bytes\n";
  // When the header cannot be read, only the size and the reason are shown.
  if (!in.error.empty()) return out + "error      " + in.error + "\n";
  // An empty name marks a command that is not a data command.
  const std::string_view name = command_name(in.cmd);
  out += "command    " + std::to_string(in.cmd) + " " +
         (name.empty() ? std::string("(not a data command)") : std::string(name)) +
         (in.secure ? " (secure)" : "") + "\n";
  std::string route;
  for (size_t i = 0; i < in.route.size(); ++i) {
    // Addresses are joined in order. For example, "3 addresses: 5 > 9 > 12".
    route += (i > 0 ? " > " : "") + std::to_string(in.route[i]);
  }
  out += "route      " + std::to_string(in.route.size()) +
         (in.route.size() == 1 ? " address" : " addresses") + (route.empty() ? "" : ": ") + route +
         "\n";
  out += "source     " + std::to_string(in.source) + "\n";
  out += "tid        " + std::to_string(in.tid) + "\n";
  out += "timestamp  " + std::to_string(in.timestamp) + " (" + utc_time(in.timestamp) + ")\n";
  // The body is described by the base data command that bq_cmd_normalize_data returns for the
  // command byte.
  const auto base = bq_cmd_normalize_data(in.cmd);
  std::string what;
  if (base == BQ_CMD_FULL) {
    // A FULL body is shown as text when it is printable, and as hex otherwise.
    what = printable(in.body) ? "the whole line: " + std::string(in.body) : hex_bytes(in.body);
  } else if (base == BQ_CMD_HEART) {
    what = in.body.empty() ? "empty: no value changed" : hex_bytes(in.body);
  } else if (base == BQ_CMD_DIFF) {
    what = "change mask and changed values: " + hex_bytes(in.body);
  } else {
    what = hex_bytes(in.body);
  }
  // The comma is left out when there is nothing to describe, as with an empty body shown as hex.
  out += "body       " + std::to_string(in.body.size()) + " bytes" + (what.empty() ? "" : ", ") +
         what + "\n";
  out +=
      "crc-8      " + hex8(in.crc8_read) + " " +
      (in.crc8 == in.crc8_read ? std::string("ok") : "MISMATCH (computed " + hex8(in.crc8) + ")") +
      "\n";
  out += "crc-16     " + hex16(in.crc16_read) + " " +
         (in.crc16_ok ? std::string("ok") : "MISMATCH (computed " + hex16(in.crc16) + ")") + "\n";
  return out;
}

// One compact JSON object per packet, keys in a fixed order.
std::string as_json(const Inspection &in, std::string_view source_text) {
  // When the header cannot be read, only input, bytes, ok and error are written.
  std::string out = "{\"input\":";
  append_json_string(out, source_text);
  out += ",\"bytes\":" + std::to_string(in.bytes);
  if (!in.error.empty()) {
    out += ",\"ok\":false,\"error\":";
    append_json_string(out, in.error);
    return out + "}\n";
  }
  out += ",\"ok\":";
  out += in.good() ? "true" : "false";
  out += ",\"cmd\":" + std::to_string(in.cmd) + ",\"command\":";
  append_json_string(out, command_name(in.cmd));
  out += ",\"secure\":";
  out += in.secure ? "true" : "false";
  out += ",\"route\":[";
  for (size_t i = 0; i < in.route.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(in.route[i]);
  }
  out += "],\"source_aid\":" + std::to_string(in.source) + ",\"tid\":" + std::to_string(in.tid) +
         ",\"timestamp_raw\":" + std::to_string(in.timestamp) +
         ",\"body_bytes\":" + std::to_string(in.body.size()) + ",\"body_hex\":";
  std::string hex = hex_bytes(in.body);
  // hex_bytes separates bytes with spaces. These are removed so body_hex is one run of digits.
  std::erase(hex, ' ');
  append_json_string(out, hex);
  // The "line" key is present only for a printable FULL body, so readers must treat it as
  // optional.
  if (bq_cmd_normalize_data(in.cmd) == BQ_CMD_FULL && printable(in.body)) {
    out += ",\"line\":";
    append_json_string(out, in.body);
  }
  // The CRC values are written as decimal JSON numbers, not in the hex form of the text output.
  out += ",\"crc8\":" + std::to_string(in.crc8_read) + ",\"crc8_ok\":";
  out += in.crc8 == in.crc8_read ? "true" : "false";
  out += ",\"crc16\":" + std::to_string(in.crc16_read) + ",\"crc16_ok\":";
  out += in.crc16_ok ? "true" : "false";
  return out + "}\n";
}

}  // namespace

// Packets come from the arguments or, when there are none, from the lines of standard input. Every
// packet is shown, and the status is 1 if any packet is unreadable, has a bad checksum, or a line
// is too long.
int run_inspect(std::span<char *const> args) {
  int status = kExitOk;
  const auto options = command_options("inspect", args, kOptions, {kHelp}, status);
  if (!options) return status;
  std::string error;
  if (options->has("--hex") && options->has("--base64")) {
    report("inspect", "--hex and --base64 exclude each other");
    return kExitUsage;
  }
  // Without either option, each packet is read as hex when it looks like hex and as Base64
  // otherwise.
  const PacketEncoding encoding = options->has("--hex")      ? PacketEncoding::kHex
                                  : options->has("--base64") ? PacketEncoding::kBase64
                                                             : PacketEncoding::kAuto;
  const bool json = options->has("--json");
  // max_line_option reports the problem itself, so this only returns the status.
  const auto max_line = max_line_option("inspect", *options);
  if (!max_line) return kExitUsage;
  bool all_good = true;
  bool first = true;
  bool written = true;
  // Spaces and tabs at both ends are trimmed. A blank line is skipped entirely: it is neither a
  // packet nor a separator.
  auto show = [&](std::string_view text, const std::string &where) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return;
    text = text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
    std::string out;
    // In text mode a blank line separates packets but does not come before the first. JSON lines
    // need no separator.
    if (!first && !json) out += '\n';
    first = false;
    const auto packet = decode_packet_text(text, encoding);
    if (!packet) {
      report("inspect", where + ": neither hex nor standard Base64");
      all_good = false;
      if (json) {
        out += "{\"input\":";
        append_json_string(out, text);
        out += ",\"ok\":false,\"error\":\"neither hex nor standard Base64\"}\n";
      } else {
        out += "packet     unreadable\n";
      }
    } else {
      const Inspection in = inspect(*packet);
      // Any failed packet makes the final status 1, but inspection carries on with the rest.
      all_good = in.good() && all_good;
      out += json ? as_json(in, text) : as_text(in);
    }
    // Once a write fails, written stays false, write_output is not called again, and both loops
    // stop.
    written = written && write_output("inspect", out);
  };
  if (!options->positional.empty()) {
    // Arguments are numbered from 1 in messages, like input lines.
    for (size_t i = 0; i < options->positional.size() && written; ++i) {
      show(options->positional[i], "argument " + std::to_string(i + 1));
    }
  } else {
    LineReader reader(STDIN_FILENO, *max_line);
    while (written) {
      // Before blocking on standard input, the output is flushed, so results for lines already
      // read appear while the writer pauses.
      const auto line = reader.next([&] { written = written && finish_output("inspect"); });
      if (!line) break;
      // A line longer than --max-line is reported by number, counted as a failure and skipped.
      if (reader.too_long()) {
        report("inspect", "line " + std::to_string(reader.line_number()) + ": longer than " +
                              std::to_string(reader.max_line()) + " bytes (see --max-line)");
        all_good = false;
        continue;
      }
      show(*line, "line " + std::to_string(reader.line_number()));
    }
    // A read error ends the command with status 1, after the output of the lines read before it.
    if (!reader.error().empty()) {
      report("inspect", "cannot read the input: " + reader.error());
      return kExitFailed;
    }
  }
  // The final flush must succeed before the checksum result decides the status.
  if (!written || !finish_output("inspect")) return kExitFailed;
  return all_good ? kExitOk : kExitFailed;
}

}  // namespace nucore::tool
