// A sender with the refresh policy. A receiver decodes a device's DIFF and
// HEART packets only against the device's last FULL packet, so one that
// starts late (or restarts without its state) decodes nothing until the next
// FULL. The sender cannot know, so it asks for a FULL now and then: here
// after 8 packets of a device without one (the nucore tool sends one after
// 32, or when the last is 600 s old). A receiver that starts after 20
// readings then decodes every device again within 9 packets.
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "brenvolquist_nucore.h"
#include "refresh_policy.hpp"

namespace {

// The 8-character URL-safe Base64 text of a 48-bit timestamp.
std::string timestamp_text(uint64_t ms) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (int shift = 42; shift >= 0; shift -= 6) out += kAlphabet[(ms >> shift) & 63];
  return out;
}

std::string base62(int64_t value) {
  char text[16] = {};
  return bq_b62_encode_i64(value, text, sizeof text) == 1 ? text : "";
}

// A compact line: pump <device> in state "1", pressure and temperature
// (scaled by 10^4) with state "o" and units "B" and "C".
std::string reading(uint32_t device, int i, uint64_t ms) {
  return "pump" + std::to_string(device) + ".1." + timestamp_text(ms) +
         "|p>o.B:" + base62(25000 + 2500 * (i % 3)) + "|t>o.C:" + base62(612500) + "|";
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// One packet of the sender's context 1; "full" forces a FULL packet.
std::string send(const std::string &line, uint32_t device, bool full) {
  const std::string request = "{\"ctx_id\":1,\"src_aid\":" + std::to_string(device) +
                              ",\"raw_input\":\"" + line + "\",\"strategy\":\"" +
                              (full ? "full" : "auto") + "\"}";
  std::string packet(line.size() + 64, '\0');
  const int32_t n = bq_fusion_run_json_v1(
      request.data(), request.size(), reinterpret_cast<uint8_t *>(packet.data()), packet.size());
  packet.resize(n > 0 && packet[0] != '{' ? static_cast<size_t>(n) : 0);
  return packet;
}

// The receiver's answer in context 2: a fact, or an object with "error".
std::string receive(const std::string &packet) {
  const std::string request = "{\"ctx_id\":2,\"packet_b64\":\"" + base64(packet) + "\"}";
  std::string answer(1 << 12, '\0');
  const int32_t n =
      bq_fusion_decompress_json_v1(request.data(), request.size(), answer.data(), answer.size());
  answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return answer;
}

}  // namespace

int main() {
  nucore::RefreshPolicy policy({/*packets=*/8, /*seconds=*/600});
  constexpr int kReadings = 40, kJoin = 20;
  std::map<uint32_t, int> first_decoded;  // device: packets until it decoded again
  int fulls = 0;
  for (int i = 0; i < kReadings; ++i) {
    for (uint32_t device = 1; device <= 3; ++device) {
      const uint64_t now_ms = 1700000000000 + 4000ULL * static_cast<uint64_t>(i);
      const bool forced = policy.next_is_full(device, now_ms);
      const std::string packet = send(reading(device, i, now_ms), device, forced);
      if (packet.empty()) {
        std::cerr << "refresh_sender: the library sent nothing\n";
        return 1;
      }
      fulls += static_cast<uint8_t>(packet[0]) == BQ_CMD_FULL ? 1 : 0;
      if (i < kJoin) continue;  // the receiver is not there yet
      const std::string answer = receive(packet);
      const bool decoded = !answer.empty() && answer.find("\"error\"") == std::string::npos;
      if (decoded && !first_decoded.contains(device)) first_decoded[device] = i - kJoin + 1;
    }
  }
  std::cout << fulls << " FULL packets of " << 3 * kReadings << "\n";
  for (uint32_t device = 1; device <= 3; ++device) {
    const auto it = first_decoded.find(device);
    if (it == first_decoded.end() || it->second > 9) {
      std::cerr << "refresh_sender: device " << device << " not decoded in time\n";
      return 1;
    }
    std::cout << "device " << device << " decoded again at its packet " << it->second
              << " after the receiver joined\n";
  }
  return 0;
}
