// bq_compressor_create_v1 on arbitrary registry blobs. The blob's acceptance
// is compared with this harness's own reading; an accepted compressor is
// used to compress facts whose states and units are names from the blob (the
// line must carry the codes the blob gives them, names folded to ASCII lower
// case, the later pair winning), then freed exactly once.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "brenvolquist_nucore.h"
#include "fuzz_support.hpp"

namespace {

using Codes = std::map<std::string, std::string>;

std::string folded(std::string_view name) {
  std::string out(name);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Blob {
  uint32_t scale_exp = 0;
  Codes units, states;
  std::vector<std::string> unit_names, state_names;  // as given, in blob order
};

bool read_pairs(fuzz::Cursor &c, Codes &codes, std::vector<std::string> &names) {
  uint32_t count = 0;
  if (!c.u32(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view name, code;
    if (!c.len_bytes(name) || !fuzz::utf8_ok(name)) return false;
    if (!c.len_bytes(code) || !fuzz::utf8_ok(code)) return false;
    codes[folded(name)] = std::string(code);
    if (names.size() < 8) names.emplace_back(name);
  }
  return true;
}

std::optional<Blob> read_blob(std::span<const uint8_t> bytes) {
  fuzz::Cursor c{bytes};
  Blob blob;
  uint8_t ts_to_ms = 0;
  if (!c.u32(blob.scale_exp) || blob.scale_exp > 18 || !c.u8(ts_to_ms)) return std::nullopt;
  if (!read_pairs(c, blob.units, blob.unit_names)) return std::nullopt;
  if (!read_pairs(c, blob.states, blob.state_names)) return std::nullopt;
  if (c.left() != 0) return std::nullopt;
  return blob;
}

std::string code_of(const Codes &codes, std::string_view name) {
  const auto it = codes.find(folded(name));
  return it == codes.end() ? std::string(name) : it->second;
}

// A unit name that the unit encoding looks up whole: no '/', no white space
// or digit at the end, no white space at the start, and no leading number.
bool plain_unit(std::string_view u) {
  if (u.empty() || u == "unknown" || u.find('/') != std::string_view::npos) return false;
  const auto first = static_cast<uint8_t>(u.front());
  const auto last = static_cast<uint8_t>(u.back());
  if (first <= 0x20 || first >= 0x80 || last <= 0x20 || last >= 0x80) return false;
  if (last >= '0' && last <= '9') return false;
  const char c0 = u.front() == '+' || u.front() == '-' ? (u.size() > 1 ? u[1] : 'x') : u.front();
  if ((c0 >= '0' && c0 <= '9') || c0 == '.') return false;
  const std::string lower = folded(u.substr(u.front() == '+' || u.front() == '-' ? 1 : 0, 3));
  return lower != "inf" && lower != "nan";
}

std::string fact(std::string_view device_state, std::string_view sensor_state,
                 std::string_view unit) {
  std::string f;
  fuzz::put_bytes(f, "dev");
  fuzz::put_bytes(f, device_state);
  fuzz::put_u64(f, 0x41D954FC40000000u);  // 1.7e9
  fuzz::put_u32(f, 1);
  fuzz::put_bytes(f, "t1");
  fuzz::put_bytes(f, sensor_state);
  fuzz::put_u64(f, 0x4035800000000000u);  // 21.5
  fuzz::put_bytes(f, unit);
  for (int i = 0; i < 3; ++i) fuzz::put_u32(f, 0xFFFFFFFFu);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto mine = read_blob({data, size});
  const uint64_t handle = bq_compressor_create_v1(data, size);
  FUZZ_CHECK((handle != 0) == mine.has_value());
  if (handle == 0) return 0;

  std::vector<std::string> states = mine->state_names, units = mine->unit_names;
  states.emplace_back("ON");
  units.emplace_back("km");
  for (size_t i = 0; i < std::max(states.size(), units.size()); ++i) {
    const std::string &state = states[i % states.size()];
    const std::string &unit = units[i % units.size()];
    const std::string record = fact(state, state, unit);
    const auto line = fuzz::call_into(1 << 16, [&](char *out, size_t cap) {
      return bq_compress_fact_v1(handle, fuzz::bytes_of(record).data(), record.size(), out, cap);
    });
    FUZZ_CHECK(line.has_value());
    // "dev." state code "." eight timestamp characters "|t1>" state code "." unit text ":" ...
    const std::string code = code_of(mine->states, state);
    FUZZ_CHECK(line->starts_with("dev." + code + "."));
    const size_t sensor_at = 4 + code.size() + 1 + 8;
    const std::string sensor_head = "|t1>" + code + ".";
    FUZZ_CHECK(line->compare(sensor_at, sensor_head.size(), sensor_head) == 0);
    if (plain_unit(unit)) {
      const std::string unit_text = code_of(mine->units, unit) + ":";
      FUZZ_CHECK(line->compare(sensor_at + sensor_head.size(), unit_text.size(), unit_text) == 0);
    }
  }
  FUZZ_CHECK(bq_compressor_free_v1(handle) == 1);
  FUZZ_CHECK(bq_compressor_free_v1(handle) == 0);
  const std::string record = fact("ON", "OK", "C");
  FUZZ_CHECK(
      bq_compress_fact_v1(handle, fuzz::bytes_of(record).data(), record.size(), nullptr, 0) == 0);
  return 0;
}
