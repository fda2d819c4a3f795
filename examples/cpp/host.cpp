// A C++ host with small RAII wrappers over the C interface. The sender turns
// each fact into its compact line (bq_compress_fact_v1) and sends the line
// with a fusion run request (bq_fusion_run_json_v1); the receiver decodes each
// packet with a decompress request (bq_fusion_decompress_json_v1).
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenvolquist_nucore.h"

namespace {

using Codes = std::vector<std::pair<std::string, std::string>>;  // name, code

// A binary record: big-endian integers and doubles, length-prefixed texts.
struct Record {
  std::string bytes;

  Record &u8(uint8_t v) {
    bytes += static_cast<char>(v);
    return *this;
  }
  Record &u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(v >> shift);
    return *this;
  }
  Record &f64(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return u32(static_cast<uint32_t>(bits >> 32)).u32(static_cast<uint32_t>(bits));
  }
  Record &text(std::string_view t) {
    u32(static_cast<uint32_t>(t.size()));
    bytes += t;
    return *this;
  }
  Record &absent() { return u32(0xFFFFFFFF); }
  const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(bytes.data()); }
};

// Owns one compressor handle.
class Compressor {
 public:
  Compressor(uint32_t scale_exp, const Codes &units, const Codes &states) {
    Record blob;
    blob.u32(scale_exp).u8(0);  // timestamps as given
    for (const Codes *table : {&units, &states}) {
      blob.u32(static_cast<uint32_t>(table->size()));
      for (const auto &[name, code] : *table) blob.text(name).text(code);
    }
    handle_ = bq_compressor_create_v1(blob.data(), blob.bytes.size());
    if (handle_ == 0) throw std::runtime_error("vocabulary refused");
  }
  ~Compressor() { bq_compressor_free_v1(handle_); }
  Compressor(const Compressor &) = delete;
  Compressor &operator=(const Compressor &) = delete;

  // The compact line of a FactRecord. Compression changes no state, so the
  // size is asked first and the line fetched second.
  std::string compress(const Record &fact) const {
    const int32_t size = bq_compress_fact_v1(handle_, fact.data(), fact.bytes.size(), nullptr, 0);
    if (size >= 0) throw std::runtime_error("fact refused");
    std::string line(static_cast<size_t>(-size), '\0');
    bq_compress_fact_v1(handle_, fact.data(), fact.bytes.size(), line.data(), line.size());
    return line;
  }

 private:
  uint64_t handle_ = 0;
};

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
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

// The sending side of one fusion context. Fusion calls update templates
// before they deliver, so they are never repeated: each gets a buffer large
// enough for any answer.
class Sender {
 public:
  explicit Sender(uint64_t ctx_id) : ctx_id_(ctx_id) {}

  std::string send(std::string_view line, uint32_t src_aid) const {
    const std::string request = "{\"ctx_id\":" + std::to_string(ctx_id_) +
                                ",\"src_aid\":" + std::to_string(src_aid) +
                                ",\"raw_input\":" + json_string(line) + "}";
    std::string packet(line.size() + 64, '\0');
    const int32_t n = bq_fusion_run_json_v1(
        request.data(), request.size(), reinterpret_cast<uint8_t *>(packet.data()), packet.size());
    // A packet starts with its command byte, an error answer with '{'.
    if (n <= 0 || packet[0] == '{') throw std::runtime_error("not sent: " + request);
    packet.resize(static_cast<size_t>(n));
    return packet;
  }

 private:
  uint64_t ctx_id_;
};

// The receiving side of one fusion context.
class Receiver {
 public:
  explicit Receiver(uint64_t ctx_id) : ctx_id_(ctx_id) {}

  std::string receive(std::string_view packet) const {
    const std::string request =
        "{\"ctx_id\":" + std::to_string(ctx_id_) + ",\"packet_b64\":\"" + base64(packet) + "\"}";
    std::string fact(1 << 16, '\0');
    const int32_t n =
        bq_fusion_decompress_json_v1(request.data(), request.size(), fact.data(), fact.size());
    if (n <= 0) throw std::runtime_error("not received");
    fact.resize(static_cast<size_t>(n));
    if (fact.find("\"error\"") != std::string::npos) throw std::runtime_error(fact);
    return fact;
  }

 private:
  uint64_t ctx_id_;
};

// A pump reports pressure, temperature and state every 10 s; the
// temperature stays put while the pressure changes now and then.
Record pump_reading(int i) {
  const double pressure[] = {2.5, 2.5, 2.75, 2.75, 3.0};
  Record fact;
  fact.text("pump3").text("ON").f64(1700000000000.0 + 10000.0 * i).u32(2);
  fact.text("p").text("OK").f64(pressure[i]).text("bar");
  fact.text("t").text("OK").f64(61.25).text("Cel");
  fact.absent().absent().absent();  // geohash, url, msg
  return fact;
}

}  // namespace

int main() {
  try {
    const Compressor compressor(4, {{"Cel", "C"}, {"bar", "B"}}, {{"OK", "o"}, {"ON", "1"}});
    const Sender sender(/*ctx_id=*/1);
    const Receiver receiver(/*ctx_id=*/2);
    for (int i = 0; i < 5; ++i) {
      const std::string line = compressor.compress(pump_reading(i));
      const std::string packet = sender.send(line, /*src_aid=*/3);
      const std::string fact = receiver.receive(packet);
      std::cout << line << "  " << packet.size() << " bytes  " << fact << '\n';
    }
  } catch (const std::exception &e) {
    std::cerr << "host: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
