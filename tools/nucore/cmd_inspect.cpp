// nucore inspect: a packet's header, body and checksums in readable form.
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "brenvolquist_nucore.h"
#include "commands.hpp"
#include "library.hpp"
#include "packet_text.hpp"

namespace nucore::tool {
namespace {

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
    "  --hex      read packets as hex\n"
    "  --base64   read packets as Base64\n"
    "\n"
    "Exit status 1 when a packet cannot be read or a checksum does not match.\n";

constexpr OptionDef kOptions[] = {{"--hex", false}, {"--base64", false}, {"--help", false}};

constexpr size_t kHeaderSlots = 9;

uint32_t get_u32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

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
  const bool millis = raw >= 100000000000ull;
  const auto seconds = static_cast<time_t>(millis ? raw / 1000 : raw);
  std::tm tm{};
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

bool printable(std::string_view bytes) {
  if (!is_utf8(bytes)) return false;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// Prints one packet; false when it is unreadable or a checksum fails.
bool inspect(std::string_view packet) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(packet.data());
  uint64_t slot[kHeaderSlots] = {};
  std::printf("packet     %zu bytes\n", packet.size());
  if (bq_parse_header_min(bytes, packet.size(), slot, kHeaderSlots) != 1) {
    const size_t need = packet.size() >= 2 ? 4 * size_t{bytes[1]} + 12 : 12;
    std::printf("error      too short: a packet with %s route entries has at least %zu bytes\n",
                packet.size() >= 2 ? std::to_string(bytes[1]).c_str() : "its", need);
    return false;
  }
  const auto cmd = static_cast<uint8_t>(slot[0]);
  const auto route_count = static_cast<size_t>(slot[3]);
  const auto tid_at = static_cast<size_t>(slot[4]);
  const std::string_view name = command_name(cmd);
  std::printf("command    %u %s%s\n", static_cast<unsigned>(cmd),
              name.empty() ? "(not a data command)" : std::string(name).c_str(),
              slot[2] != 0 ? " (secure)" : "");
  std::string route;
  for (size_t i = 0; i < route_count; ++i) {
    route += (i > 0 ? " > " : "") + std::to_string(get_u32(bytes + 2 + 4 * i));
  }
  std::printf("route      %zu address%s%s%s\n", route_count, route_count == 1 ? "" : "es",
              route.empty() ? "" : ": ", route.c_str());
  std::printf("source     %llu\n", static_cast<unsigned long long>(slot[5]));
  std::printf("tid        %llu\n", static_cast<unsigned long long>(slot[6]));
  std::printf("timestamp  %llu (%s)\n", static_cast<unsigned long long>(slot[7]),
              utc_time(slot[7]).c_str());

  const size_t body_at = tid_at + 7;
  const std::string_view body = packet.substr(body_at, packet.size() - body_at - 3);
  const auto base = bq_cmd_normalize_data(cmd);
  std::string what;
  if (base == BQ_CMD_FULL) {
    what = printable(body) ? "the whole line: " + std::string(body) : hex_bytes(body);
  } else if (base == BQ_CMD_HEART) {
    what = body.empty() ? "empty: no value changed" : hex_bytes(body);
  } else if (base == BQ_CMD_DIFF) {
    what = "change mask and changed values: " + hex_bytes(body);
  } else {
    what = hex_bytes(body);
  }
  std::printf("body       %zu bytes%s%s\n", body.size(), what.empty() ? "" : ", ", what.c_str());

  const uint8_t crc8_read = bytes[packet.size() - 3];
  const uint8_t crc8 =
      bq_crc8(reinterpret_cast<const uint8_t *>(body.data()), body.size(), 0x07, 0x00);
  const uint16_t crc16_read =
      static_cast<uint16_t>((bytes[packet.size() - 2] << 8) | bytes[packet.size() - 1]);
  const uint16_t crc16 = bq_crc16_ccitt_pub(bytes, packet.size() - 2, 0x1021, 0xFFFF);
  const bool crc8_ok = crc8 == crc8_read;
  const bool crc16_ok = slot[8] == 1;
  std::printf("crc-8      %s %s\n", hex8(crc8_read).c_str(),
              crc8_ok ? "ok" : ("MISMATCH (computed " + hex8(crc8) + ")").c_str());
  std::printf("crc-16     %s %s\n", hex16(crc16_read).c_str(),
              crc16_ok ? "ok" : ("MISMATCH (computed " + hex16(crc16) + ")").c_str());
  return crc8_ok && crc16_ok;
}

}  // namespace

int run_inspect(std::span<char *const> args) {
  int status = kExitOk;
  const auto options = command_options("inspect", args, kOptions, {kHelp}, status);
  if (!options) return status;
  std::string error;
  if (options->has("--hex") && options->has("--base64")) {
    report("inspect", "--hex and --base64 exclude each other");
    return kExitUsage;
  }
  const PacketEncoding encoding = options->has("--hex")      ? PacketEncoding::kHex
                                  : options->has("--base64") ? PacketEncoding::kBase64
                                                             : PacketEncoding::kAuto;
  bool all_good = true;
  bool first = true;
  auto show = [&](std::string_view text, const std::string &where) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return;
    text = text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
    if (!first) std::printf("\n");
    first = false;
    const auto packet = decode_packet_text(text, encoding);
    if (!packet) {
      std::printf("packet     unreadable\n");
      report("inspect", where + ": neither hex nor standard Base64");
      all_good = false;
      return;
    }
    all_good = inspect(*packet) && all_good;
  };
  if (!options->positional.empty()) {
    for (size_t i = 0; i < options->positional.size(); ++i) {
      show(options->positional[i], "argument " + std::to_string(i + 1));
    }
  } else {
    LineReader reader(STDIN_FILENO);
    while (const auto line = reader.next([] { std::fflush(stdout); })) {
      show(*line, "line " + std::to_string(reader.line_number()));
    }
    if (!reader.error().empty()) {
      report("inspect", "cannot read the input: " + reader.error());
      return kExitFailed;
    }
  }
  std::fflush(stdout);
  return all_good ? kExitOk : kExitFailed;
}

}  // namespace nucore::tool
