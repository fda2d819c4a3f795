/*
 * Encodes one Fact as a SenML pack in CBOR, an array of one map per sensor, and checks a received
 * pack's outer shape. The Writer appends labels, texts, numbers and map headers into a fixed
 * caller buffer. Its ok flag is sticky, so after the first encoder call that fails, later writes
 * do nothing and encoding returns 0.
 */
#include "peer_senml.hpp"

#include <cbor.h>

#include <charconv>
#include <cstring>

namespace compare {
namespace {

// SenML labels in CBOR.
constexpr int64_t kBaseName = -2;
constexpr int64_t kBaseTime = -3;
constexpr int64_t kName = 0;
constexpr int64_t kUnit = 1;
constexpr int64_t kValue = 2;

struct Writer {
  uint8_t *out;
  size_t capacity;
  size_t size = 0;
  bool ok = true;

  void add(size_t written) {
    // libcbor encoders return 0 when the bytes do not fit, so a 0 means the buffer is full.
    if (written == 0) ok = false;
    size += written;
  }
  uint8_t *at() { return out + size; }
  size_t left() const { return capacity - size; }

  void label(int64_t l) {
    if (!ok) return;
    // A negative label l is encoded as CBOR negative -1 - l, so kBaseName (-2) is written as
    // argument 1.
    add(l < 0 ? cbor_encode_negint(static_cast<uint64_t>(-1 - l), at(), left())
              : cbor_encode_uint(static_cast<uint64_t>(l), at(), left()));
  }
  void text(std::string_view s) {
    if (!ok) return;
    add(cbor_encode_string_start(s.size(), at(), left()));
    if (!ok || left() < s.size()) {
      ok = false;
      return;
    }
    std::memcpy(at(), s.data(), s.size());
    size += s.size();
  }
  // The shortest float that holds the value exactly, as SenML encoders do.
  void number(double v) {
    if (!ok) return;
    const auto single = static_cast<float>(v);
    // A value that survives conversion to float, such as 21.5, takes the single form. One like 0.1
    // does not, so it is written as a double.
    add(static_cast<double>(single) == v ? cbor_encode_single(single, at(), left())
                                         : cbor_encode_double(v, at(), left()));
  }
  void map_start(size_t n) {
    if (ok) add(cbor_encode_map_start(n, at(), left()));
  }
};

}  // namespace

size_t senml_cbor_encode(const Fact &fact, uint8_t *out, size_t capacity) {
  Writer w{out, capacity};
  w.add(cbor_encode_array_start(kSensorCount, out, capacity));
  char base_name[16];
  // One byte is held back so the ':' can follow the digits. Node 42 gives the base name "42:".
  const auto end = std::to_chars(base_name, base_name + sizeof base_name - 1, fact.node).ptr;
  *end = ':';
  for (size_t k = 0; k < kSensorCount; ++k) {
    // The first record also carries the base name and base time, 5 pairs in all; every other
    // record has 3.
    w.map_start(k == 0 ? 5 : 3);
    if (k == 0) {
      w.label(kBaseName);
      w.text(std::string_view(base_name, static_cast<size_t>(end + 1 - base_name)));
      w.label(kBaseTime);
      // The base time is in seconds: 1500 ms becomes 1.5.
      w.number(static_cast<double>(fact.time_ms) / 1000.0);
    }
    w.label(kName);
    w.text(kSensors[k].id);
    w.label(kUnit);
    w.text(kSensors[k].unit);
    w.label(kValue);
    w.number(fact.values[k]);
  }
  return w.ok ? w.size : 0;
}

bool senml_cbor_decode(const uint8_t *pack, size_t size) {
  cbor_load_result result;
  cbor_item_t *item = cbor_load(pack, size, &result);
  if (item == nullptr) return false;
  // Only the structure is checked: an array of kSensorCount entries that are each maps. The
  // contents are not read.
  bool ok = result.error.code == CBOR_ERR_NONE && cbor_isa_array(item) &&
            cbor_array_size(item) == kSensorCount;
  for (size_t k = 0; ok && k < kSensorCount; ++k) {
    cbor_item_t *record = cbor_array_get(item, k);
    ok = record != nullptr && cbor_isa_map(record);
    // cbor_array_get returns a new reference, which is released here so the array's decref can
    // free everything.
    if (record != nullptr) cbor_decref(&record);
  }
  cbor_decref(&item);
  return ok;
}

}  // namespace compare
