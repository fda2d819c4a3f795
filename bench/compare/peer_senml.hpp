// The second peer: each fact as a SenML pack in CBOR (RFC 8428): one record
// per sensor, the first carrying the base name (the device id and ':') and the
// base time (seconds, as a double), each with name, unit and value. SenML has
// no place for the device and sensor states, so they are not sent (which
// favours this peer in bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "facts.hpp"

namespace compare {

// Writes the pack into out (streaming encoder, no item tree); its size, or 0
// when capacity is too small.
[[nodiscard]] size_t senml_cbor_encode(const Fact &fact, uint8_t *out, size_t capacity);

// Parses a pack back into an item tree and checks it has one record per
// sensor, each a map; false otherwise.
[[nodiscard]] bool senml_cbor_decode(const uint8_t *pack, size_t size);

}  // namespace compare
