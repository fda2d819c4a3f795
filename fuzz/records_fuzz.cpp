// The records header on arbitrary bytes. The first byte picks the case:
// 0 walks the bytes as length-prefixed frames and 1 as a batch result, each
// against an independent reading; otherwise the bytes, split at NUL bytes,
// become a device state, a sensor state and a unit, checked by
// bq_fact_check against a vocabulary with colliding, folded and digit-ending
// codes. A fact the check accepts is compressed by the library, and the
// receiving side's mapping of the written texts must give back exactly what
// was sent; the output bounds must hold for it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brenvolquist_nucore.h"
#include "brenvolquist_nucore_records.h"
#include "fuzz_support.hpp"

namespace {

const bq_code_pair kUnits[] = {{"Cel", "C"}, {"lx", "L"},  {"m", "R"},
                               {"km", "K"},  {"KM", "Q"},  {"a", "X"},
                               {"b", "X"},   {"mi", "m2"}, {"\xC2\xB0", "d"}};
const bq_code_pair kStates[] = {{"OK", "o"}, {"ON", "1"}, {"ok", "O"}, {"ERR", "e"}};
const bq_vocabulary kVocabulary = {4, 0, kUnits, std::size(kUnits), kStates, std::size(kStates)};

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void walk_frames(const uint8_t *data, size_t size) {
  size_t pos = 0, mine = 0;
  uint32_t len = 0;
  while (const uint8_t *packet = bq_frame_next(data, size, &pos, &len)) {
    FUZZ_CHECK(size - mine >= 4 && be32(data + mine) == len && size - mine - 4 >= len);
    FUZZ_CHECK(packet == data + mine + 4);
    mine += 4 + len;
    FUZZ_CHECK(pos == mine);
  }
  FUZZ_CHECK(pos == mine);
  FUZZ_CHECK(size - mine < 4 || be32(data + mine) > size - mine - 4);
}

void walk_batch(const uint8_t *data, size_t size) {
  size_t pos = 0, mine = 4;
  uint32_t len = 0;
  const auto n = static_cast<int32_t>(std::min<size_t>(size, 0x7FFFFFFF));
  while (const uint8_t *packet = bq_batch_next(data, n, &pos, &len)) {
    FUZZ_CHECK(packet == data + mine + 4 && be32(data + mine) == len);
    mine += 4 + len;
    FUZZ_CHECK(pos == mine && mine <= size);
  }
}

uint64_t compressor() {
  static const uint64_t handle = [] {
    bq_bytes blob{};
    bq_error error{};
    FUZZ_CHECK(bq_registry_blob(&kVocabulary, &blob, &error) == 1);
    const uint64_t h = bq_compressor_create_v1(blob.data, blob.len);
    bq_bytes_free(&blob);
    FUZZ_CHECK(h != 0);
    return h;
  }();
  return handle;
}

std::string back(int kind, std::string_view text) {
  bq_bytes out{};
  if (kind == 0) {
    bq_state_back(&kVocabulary, text.data(), text.size(), &out);
  } else {
    bq_unit_back(&kVocabulary, text.data(), text.size(), &out);
  }
  std::string s(reinterpret_cast<const char *>(out.data), out.len);
  bq_bytes_free(&out);
  return s;
}

void check_fact(const uint8_t *data, size_t size) {
  std::vector<std::string> parts(3);
  size_t k = 0;
  for (size_t i = 0; i < size && k < 3; ++i) {
    if (data[i] == 0) {
      ++k;
    } else {
      parts[k] += static_cast<char>(data[i]);
    }
  }
  const bq_sensor sensor = {"t", parts[1].c_str(), 1.5, parts[2].c_str()};
  const bq_fact fact = {"n", parts[0].c_str(), 1, &sensor, 1, nullptr, nullptr, nullptr};
  bq_error error{};
  bq_bytes record{};
  const int ok = bq_fact_record(&fact, &kVocabulary, &record, &error);
  FUZZ_CHECK(ok == (error.field[0] == '\0'));
  if (!ok) {
    FUZZ_CHECK(record.len == 0);
    return;
  }
  std::vector<char> line(bq_line_bound(&fact, &kVocabulary));
  const int32_t n =
      bq_compress_fact_v1(compressor(), record.data, record.len, line.data(), line.size());
  bq_bytes_free(&record);
  FUZZ_CHECK(n > 0);  // within the bound, and the texts are valid
  // n.<state>.<ts>|t><state>.<unit>:<value>|
  const std::string_view written(line.data(), static_cast<size_t>(n));
  const size_t s0 = written.find('.') + 1;
  const size_t s1 = written.find('.', s0);
  const size_t t0 = written.find("|t>") + 3;
  const size_t t1 = written.find('.', t0);
  const size_t u1 = written.rfind(':');
  FUZZ_CHECK(back(0, written.substr(s0, s1 - s0)) == parts[0]);
  FUZZ_CHECK(back(0, written.substr(t0, t1 - t0)) == parts[1]);
  FUZZ_CHECK(back(1, written.substr(t1 + 1, u1 - t1 - 1)) == parts[2]);
  FUZZ_CHECK(bq_packet_bound(static_cast<size_t>(n)) >= static_cast<size_t>(n) + 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  switch (data[0]) {
    case 0:
      walk_frames(data + 1, size - 1);
      break;
    case 1:
      walk_batch(data + 1, size - 1);
      break;
    default:
      check_fact(data + 1, size - 1);
      break;
  }
  return 0;
}
