// Shared pieces of the fuzz targets: invariant checks, a per-process scratch
// directory for registry files, independent readers of the wire formats (so
// a target can cross-check the library against its own reading of the
// bytes), request builders and a small model of the receiver's rebuild.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifdef NUCORE_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include "brenvolquist_nucore.h"
#include "codec/base64.hpp"
#include "common/byte_reader.hpp"
#include "fact_object.hpp"
#include "fusion/context_table.hpp"
#include "json/json_writer.hpp"
#include "line/decompose.hpp"
#include "line/fact_json.hpp"
#include "temp_dir.hpp"

namespace fuzz {

[[noreturn]] inline void violated(const char *what, const char *file, int line) {
  std::fprintf(stderr, "fuzz invariant violated: %s (%s:%d)\n", what, file, line);
  std::abort();
}

#define FUZZ_CHECK(cond)                                      \
  do {                                                        \
    if (!(cond)) ::fuzz::violated(#cond, __FILE__, __LINE__); \
  } while (0)

inline std::string_view text_of(const uint8_t *data, size_t size) {
  return {reinterpret_cast<const char *>(data), size};
}

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// A device record's lookups by signature: each named template is found
// under its own signature (so no signature is named twice), and a lookup of
// any held signature finds nothing or a named template holding it.
inline void check_lookups(const nucore::DeviceTemplates &dev) {
  for (const nucore::Template &t : dev.all()) {
    const auto found = dev.tid_of(t.sig);
    if (t.named) {
      FUZZ_CHECK(found == t.tid);
    } else if (found) {
      const nucore::Template *holder = dev.find(*found);
      FUZZ_CHECK(holder != nullptr && holder->named && holder->sig == t.sig);
    }
  }
}

// How often each kind of check ran, printed at exit when FUZZ_STATS is set
// (to see that a target's deeper checks are reached at all).
inline void count(const char *what) {
  static std::map<std::string, uint64_t> *counts = [] {
    auto *m = new std::map<std::string, uint64_t>;
    if (std::getenv("FUZZ_STATS") != nullptr) {
      static std::map<std::string, uint64_t> *printed = m;
      std::atexit([] {
        for (const auto &[name, n] : *printed)
          std::fprintf(stderr, "check %s: %llu\n", name.c_str(),
                       static_cast<unsigned long long>(n));
      });
    }
    return m;
  }();
  ++(*counts)[what];
}

// ---- Scratch directory ----

// A directory of this process under $TMPDIR (or /tmp), removed at exit. The
// run script points TMPDIR at its own scratch space, so nothing outlives a
// run even when a target aborts.
inline const std::string &scratch_dir() {
  static const std::string dir = [] {
    static const std::string made = nucore::testing_support::make_temp_dir("nucore_fuzz_");
    if (made.empty()) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return made;
  }();
  return dir;
}

// scratch_dir()/name, emptied.
inline std::string fresh_dir(std::string_view name) {
  std::string dir = scratch_dir();
  dir += '/';
  dir += name;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return dir;
}

// Every fusion context dropped on entry and on exit, so each input starts
// alike and leaves no allocation behind (an input whose allocations outlive
// it sends libFuzzer on a slow leak hunt).
struct FreshContexts {
  FreshContexts() { nucore::clear_contexts_for_testing(); }
  ~FreshContexts() { nucore::clear_contexts_for_testing(); }
  FreshContexts(const FreshContexts &) = delete;
  FreshContexts &operator=(const FreshContexts &) = delete;
};

// ---- Independent readers ----

// Big-endian reads that report a shortfall, written apart from the library's
// ByteReader so that the two readings can be compared.
struct Cursor {
  std::span<const uint8_t> bytes;
  size_t pos = 0;

  [[nodiscard]] size_t left() const { return bytes.size() - pos; }
  bool u8(uint8_t &v) {
    if (left() < 1) return false;
    v = bytes[pos++];
    return true;
  }
  bool u32(uint32_t &v) {
    if (left() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | bytes[pos++];
    return true;
  }
  bool u64(uint64_t &v) {
    if (left() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | bytes[pos++];
    return true;
  }
  bool take(size_t n, std::string_view &v) {
    if (left() < n) return false;
    v = std::string_view(reinterpret_cast<const char *>(bytes.data()) + pos, n);
    pos += n;
    return true;
  }
  bool len_bytes(std::string_view &v) {
    uint32_t n = 0;
    return u32(n) && take(n, v);
  }
};

// UTF-8 validity, written apart from the library's reader.
inline bool utf8_ok(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Strict standard Base64 ('=' padding to a multiple of four, zero unused
// bits), written apart from the library's decoder.
inline std::optional<std::string> base64_std(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    const char c = text[i];
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (v < 0) return std::nullopt;
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits);
    }
  }
  if ((text.size() - pad) % 4 == 1) return std::nullopt;
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

inline uint8_t crc8(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  for (const uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k)
      crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

inline uint16_t crc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (const uint8_t b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int k = 0; k < 8; ++k)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// A packet as this harness reads it (route count r, header of 4r + 9 bytes).
struct Packet {
  uint8_t cmd = 0;
  uint8_t r = 0;
  uint32_t aid = 0;
  uint8_t tid = 0;
  uint64_t ts = 0;
  std::string_view body;
  bool crc8_ok = false;
  bool crc16_ok = false;
};

inline std::optional<Packet> read_packet(std::string_view bytes) {
  const auto b = bytes_of(bytes);
  if (b.size() < 5) return std::nullopt;
  Packet p;
  p.cmd = b[0];
  p.r = b[1];
  const size_t r = p.r;
  if (b.size() < 4 * r + 12) return std::nullopt;
  for (size_t i = 0; r > 0 && i < 4; ++i) p.aid = p.aid << 8 | b[4 * r - 2 + i];
  p.tid = b[4 * r + 2];
  for (size_t i = 0; i < 6; ++i) p.ts = p.ts << 8 | b[4 * r + 3 + i];
  p.body = bytes.substr(4 * r + 9, b.size() - 4 * r - 12);
  p.crc8_ok = crc8(bytes_of(p.body)) == b[b.size() - 3];
  p.crc16_ok = crc16(b.first(b.size() - 2)) == (b[b.size() - 2] << 8 | b[b.size() - 1]);
  return p;
}

// Recomputes both checksums of a packet whose header is complete.
inline void fix_checksums(std::string &packet) {
  const auto b = bytes_of(packet);
  if (b.size() < 5 || b.size() < 4 * size_t{b[1]} + 12) return;
  const size_t body_at = 4 * size_t{b[1]} + 9;
  const size_t n = b.size();
  packet[n - 3] = static_cast<char>(crc8(b.subspan(body_at, n - 3 - body_at)));
  const uint16_t c = crc16(b.first(n - 2));
  packet[n - 2] = static_cast<char>(c >> 8);
  packet[n - 1] = static_cast<char>(c);
}

inline uint64_t be48(std::string_view six) {
  uint64_t v = 0;
  for (size_t i = 0; i < 6; ++i) v = v << 8 | static_cast<uint8_t>(six[i]);
  return v;
}

// ---- Building inputs ----

inline void put_u32(std::string &out, uint32_t v) {
  nucore::put_u32(out, v);
}
inline void put_u64(std::string &out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v >> 32));
  put_u32(out, static_cast<uint32_t>(v));
}
inline void put_bytes(std::string &out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

inline std::string json_string(std::string_view s) {
  std::string out;
  nucore::append_json_string(out, s);
  return out;
}

inline std::string run_request(uint64_t ctx_id, std::string_view raw_input,
                               std::string_view strategy, std::optional<uint32_t> src_aid,
                               std::string_view root) {
  std::string j =
      "{\"ctx_id\":" + std::to_string(ctx_id) + ",\"raw_input\":" + json_string(raw_input);
  if (!strategy.empty()) j += ",\"strategy\":" + json_string(strategy);
  if (src_aid) j += ",\"src_aid\":" + std::to_string(*src_aid);
  if (!root.empty()) j += ",\"registry_root\":" + json_string(root);
  return j + "}";
}

inline std::string decompress_request(uint64_t ctx_id, std::string_view packet,
                                      std::string_view root) {
  std::string j = "{\"ctx_id\":" + std::to_string(ctx_id) + ",\"packet_b64\":\"" +
                  nucore::base64_std_encode(packet) + "\"";
  if (!root.empty()) j += ",\"registry_root\":" + json_string(root);
  return j + "}";
}

// Calls a count-returning export with a buffer of capacity bytes and checks
// the count rule: a negative answer means "too small" and must equal minus a
// size above capacity. The answer, or nothing for 0.
template <typename Call>
std::optional<std::string> call_into(size_t capacity, Call call) {
  std::string out(capacity, '\x5A');
  const int32_t n = call(out.data(), capacity);
  if (n == 0) return std::nullopt;
  FUZZ_CHECK(n > 0);  // every caller passes room enough
  FUZZ_CHECK(static_cast<size_t>(n) <= capacity);
  for (size_t i = static_cast<size_t>(n); i < capacity; ++i) FUZZ_CHECK(out[i] == '\x5A');
  out.resize(static_cast<size_t>(n));
  return out;
}

// A JSON answer of the library, read by an independent reader (simdjson,
// when the build found it): one object, every string valid UTF-8, every key
// once and the keys of every object in ascending byte order.
inline void check_answer_json(std::string_view text) {
#ifdef NUCORE_HAVE_SIMDJSON
  static simdjson::dom::parser parser;
  simdjson::dom::element doc;
  FUZZ_CHECK(parser.parse(text.data(), text.size()).get(doc) == simdjson::SUCCESS);
  simdjson::dom::object top;
  FUZZ_CHECK(doc.get_object().get(top) == simdjson::SUCCESS);
  const auto sorted = [](simdjson::dom::object object) {
    std::string_view previous;
    bool first = true;
    for (const auto field : object) {
      if (!first && !(previous < field.key)) return false;
      previous = field.key;
      first = false;
    }
    return true;
  };
  FUZZ_CHECK(sorted(top));
  simdjson::dom::object meta;
  if (top["__packet_meta__"].get_object().get(meta) == simdjson::SUCCESS) FUZZ_CHECK(sorted(meta));
#else
  (void)text;
#endif
}

// A decompress request's answer. The call is made twice, first with no
// buffer: decoding a packet again changes nothing more (a FULL installs the
// same template, a DIFF writes the same values), so the size query is safe
// and the count rule is checked on the way.
inline std::string decompress(std::string_view request) {
  const int32_t need = bq_fusion_decompress_json_v1(request.data(), request.size(), nullptr, 0);
  FUZZ_CHECK(need < 0);
  const auto answer = call_into(static_cast<size_t>(-need), [&](char *out, size_t cap) {
    return bq_fusion_decompress_json_v1(request.data(), request.size(), out, cap);
  });
  FUZZ_CHECK(answer && static_cast<int32_t>(answer->size()) == -need);
  check_answer_json(*answer);
  return *answer;
}

// The same in one call, into a large buffer of this process: for targets
// that decompress many packets per input.
inline std::string decompress_once(std::string_view request) {
  static std::string buffer(std::size_t{1} << 20, '\0');
  const int32_t n =
      bq_fusion_decompress_json_v1(request.data(), request.size(), buffer.data(), buffer.size());
  FUZZ_CHECK(n > 0);
  check_answer_json(std::string_view(buffer).substr(0, static_cast<size_t>(n)));
  return buffer.substr(0, static_cast<size_t>(n));
}

// ---- Model of the receiving side ----

// The text after the first ';' (the address prefix of a raw line), or all.
inline std::string_view without_prefix(std::string_view line) {
  const size_t semi = line.find(';');
  return semi == std::string_view::npos ? line : line.substr(semi + 1);
}

// Fills a signature the way a receiver rebuilds a line: the first "{TS}"
// becomes ts, each 0x01 of the signature (never of inserted text) the next
// value. Nothing without "{TS}" or with fewer placeholders than values.
inline std::optional<std::string> fill(std::string_view sig, std::string_view ts,
                                       const std::vector<std::string> &vals) {
  const size_t ts_pos = sig.find("{TS}");
  if (ts_pos == std::string_view::npos) return std::nullopt;
  std::string out;
  size_t slot = 0;
  for (size_t i = 0; i < sig.size();) {
    if (i == ts_pos) {
      out += ts;
      i += 4;
    } else if (sig[i] == '\x01' && slot < vals.size()) {
      out += vals[slot++];
      ++i;
    } else {
      out += sig[i++];
    }
  }
  if (slot < vals.size()) return std::nullopt;
  return out;
}

// A DIFF body applied to stored values: the mask of ceil(n / 8) bytes (slot
// j is bit j from the least significant end), then length and bytes of each
// flagged slot. Nothing for more than 128 slots or a body cut short.
inline std::optional<std::vector<std::string>> apply_diff(std::vector<std::string> vals,
                                                          std::string_view body) {
  const size_t n = vals.size();
  if (n > 128) return std::nullopt;
  const size_t m = (n + 7) / 8;
  if (body.size() < m) return std::nullopt;
  size_t pos = m;
  for (size_t j = 0; j < n; ++j) {
    if (!(static_cast<uint8_t>(body[m - 1 - j / 8]) >> (j % 8) & 1)) continue;
    if (pos >= body.size()) return std::nullopt;
    const size_t len = static_cast<uint8_t>(body[pos++]);
    if (body.size() - pos < len) return std::nullopt;
    vals[j].assign(body.substr(pos, len));
    pos += len;
  }
  return vals;
}

// The DIFF body a sender writes for stored -> vals (same count, at most 128
// values of at most 255 bytes where changed); nothing when nothing changed.
inline std::optional<std::string> diff_body(const std::vector<std::string> &stored,
                                            const std::vector<std::string> &vals) {
  const size_t n = vals.size();
  const size_t m = (n + 7) / 8;
  std::string body(m, '\0');
  bool changed = false;
  for (size_t j = 0; j < n; ++j) {
    if (stored[j] == vals[j]) continue;
    changed = true;
    body[m - 1 - j / 8] = static_cast<char>(body[m - 1 - j / 8] | (1 << (j % 8)));
  }
  if (!changed) return std::nullopt;
  for (size_t j = 0; j < n; ++j) {
    if (stored[j] == vals[j]) continue;
    body += static_cast<char>(vals[j].size());
    body += vals[j];
  }
  return body;
}

inline std::string packet_meta(const Packet &p) {
  const uint8_t base = p.cmd == 64 || p.cmd == 128 || p.cmd == 171 ? p.cmd - 1 : p.cmd;
  const bool secure = base != p.cmd;
  return "{\"base_cmd\":" + std::to_string(base) + ",\"cmd\":" + std::to_string(p.cmd) +
         ",\"crc16_ok\":" + (p.crc16_ok ? "true" : "false") +
         ",\"secure\":" + (secure ? "true" : "false") + ",\"source_aid\":" + std::to_string(p.aid) +
         ",\"tid\":" + std::to_string(p.tid) + ",\"timestamp_raw\":" + std::to_string(p.ts) + "}";
}

// The answer of a decompress request whose packet p rebuilt (or carried) text.
inline std::string expected_fact(std::string_view text, const Packet &p) {
  nucore::testing_support::JsonObject fact =
      nucore::testing_support::line_to_fact_json(utf8_ok(text) ? text : std::string_view());
  fact.add_raw("__packet_meta__", packet_meta(p));
  return fact.write();
}

// True when a receiver that holds this line's template rebuilds a line that
// reads as the same fact: the timestamp text is the 8 characters a packet
// carries, the first "{TS}" of the signature is the timestamp's (the head
// prefix holds none; it holds no '|' either, so the first '|' ends ".{TS}|")
// and the only 0x01 bytes are the value placeholders. Other lines are valid
// input, but a signature cannot tell the receiver where their timestamp and
// values go.
inline bool rebuilds_exactly(const nucore::DecomposedLine &d) {
  if (d.ts_text.size() != 8) return false;
  const size_t bar = d.sig.find('|');
  if (bar == std::string::npos || bar < 5 || d.sig.find("{TS}") != bar - 4) return false;
  size_t placeholders = 0;
  for (const char c : d.sig) placeholders += c == '\x01';
  return placeholders == d.vals.size();
}

// ---- Model of a sending fusion state ----

// What encode_update must answer, computed apart from the library: the
// template ids it hands out (from next_tid on), the values it stores, and the
// FusionUpdate record bytes (command, tid, flags, payload length, payload).
struct SenderModel {
  struct Template {
    std::string sig;
    std::vector<std::string> vals;
    bool operator==(const Template &) const = default;
  };
  struct Device {
    uint32_t next_tid = 24;
    std::map<std::string, uint32_t> tid_by_sig;
    std::map<uint32_t, Template> templates;
  };
  std::map<uint32_t, Device> devices;

  struct Update {
    uint8_t cmd = 0;
    uint32_t tid = 0;
    uint8_t flags = 0;
    std::string payload;
    [[nodiscard]] std::string bytes() const {
      std::string out(1, static_cast<char>(cmd));
      put_u32(out, tid);
      out += static_cast<char>(flags);
      put_bytes(out, payload);
      return out;
    }
  };

  Update encode(uint32_t aid, bool force, std::string_view sig,
                const std::vector<std::string> &vals) {
    Device &dev = devices[aid];
    Update u;
    bool is_new = false;
    if (const auto found = dev.tid_by_sig.find(std::string(sig)); found != dev.tid_by_sig.end()) {
      u.tid = found->second;
    } else {
      u.tid = dev.next_tid;
      if (dev.next_tid != 0xFFFFFFFFu) ++dev.next_tid;
      dev.tid_by_sig[std::string(sig)] = u.tid;
      dev.templates[u.tid].sig = sig;
      is_new = true;
    }
    Template &t = dev.templates[u.tid];
    const uint8_t base = is_new ? 0x01 : 0x00;
    bool full = force || is_new || t.vals.size() != vals.size();
    std::optional<std::string> diff;
    if (!full) {
      diff = diff_body(t.vals, vals);
      if (diff) {
        bool fits = vals.size() <= 128;
        for (size_t j = 0; j < vals.size(); ++j)
          if (t.vals[j] != vals[j] && vals[j].size() > 255) fits = false;
        full = !fits;
      }
    }
    if (full) {
      u.cmd = 63;
      u.flags = base | 0x04;
      if (t.vals != vals) {
        t.vals = vals;
        u.flags |= 0x02;
      }
    } else if (!diff) {
      u.cmd = 127;
      u.flags = base;
    } else {
      u.cmd = 170;
      u.flags = base | 0x02;
      u.payload = *diff;
      t.vals = vals;
    }
    return u;
  }
};

// A seed record holding these templates of a device.
inline std::string seed_record(uint32_t aid,
                               const std::map<uint32_t, SenderModel::Template> &templates) {
  std::string out;
  put_u32(out, aid);
  put_u32(out, static_cast<uint32_t>(templates.size()));
  for (const auto &[tid, t] : templates) {
    put_u32(out, tid);
    put_bytes(out, t.sig);
    put_u32(out, static_cast<uint32_t>(t.vals.size()));
    for (const auto &v : t.vals) put_bytes(out, v);
  }
  return out;
}

inline std::string apply_record(uint32_t aid, bool force, std::string_view sig,
                                const std::vector<std::string> &vals) {
  std::string out;
  put_u32(out, aid);
  out += static_cast<char>(force ? 1 : 0);
  put_bytes(out, sig);
  put_u32(out, static_cast<uint32_t>(vals.size()));
  for (const auto &v : vals) put_bytes(out, v);
  return out;
}

inline std::string receive_record(uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view ts,
                                  std::string_view body) {
  std::string out;
  put_u32(out, aid);
  out += static_cast<char>(cmd);
  put_u32(out, tid);
  put_bytes(out, ts);
  put_bytes(out, body);
  return out;
}

}  // namespace fuzz
