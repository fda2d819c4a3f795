// The library's side of the comparison, through its exported C functions
// only: the inputs a host builds (compressor blob, FactRecords, batch
// requests, JSON requests) and the check that a received fact is the one sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "facts.hpp"

namespace compare {

// Compressor vocabulary: scale 10^4, one-character unit and state codes.
inline constexpr uint32_t kScaleExp = 4;
inline constexpr std::string_view kDeviceStateCode = "1";
inline constexpr std::string_view kSensorStateCode = "o";
[[nodiscard]] std::string_view unit_code(std::string_view unit);

[[nodiscard]] std::string compressor_blob();
[[nodiscard]] std::string fact_record(const Fact &fact);

// Batch requests of at most batch_size items each, for facts [first, last).
[[nodiscard]] std::vector<std::string> batch_requests(uint64_t compressor,
                                                      const std::vector<std::string> &records,
                                                      const std::vector<Fact> &facts, size_t first,
                                                      size_t last, size_t batch_size,
                                                      std::string_view root);
// Sets the ctx_id field of a batch request.
void set_batch_ctx(std::string &request, uint64_t ctx_id);

// Writes the standard Base64 of bytes (with padding) at out, which holds at
// least 4 * ((n + 2) / 3) bytes; returns the length written.
size_t write_base64(const uint8_t *bytes, size_t n, char *out);

// The six timestamp bytes at ts as the eight URL-safe Base64 characters of
// a compact line, written at out; returns 8.
size_t timestamp_text(const uint8_t *ts, char *out);

// The seed record (bq_fusion_state_seed_v1) of one device with one
// template: aid_tid holds the u32 aid and the u8 tid of a FULL packet, line
// its body. Written to seed; returns its length, 0 when the line does not
// decompose or seed is too small.
size_t decomposed_seed(std::string_view aid_tid, std::string_view line, std::vector<uint8_t> &seed);

// True when json is the received fact of `fact`: device id and state, t_raw,
// and per sensor id, state and unit code and the value at the compressor's
// scale. reason says what differs otherwise.
[[nodiscard]] bool fact_json_matches(std::string_view json, const Fact &fact, std::string &reason);

}  // namespace compare
