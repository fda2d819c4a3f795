// bq_parse_header_min on arbitrary bytes: every slot is compared with this
// harness's own reading of the frame, and the slots are never written
// partially or beyond the nine.
#include <cstdint>
#include <cstring>

#include "brenvolquist_nucore.h"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5u;
  uint64_t slots[12];
  for (auto &s : slots) s = kUntouched;
  const int32_t ok = bq_parse_header_min(data, size, slots, 12);
  const auto mine = fuzz::read_packet(fuzz::text_of(data, size));
  FUZZ_CHECK(ok == (mine ? 1 : 0));
  for (size_t i = ok ? 9 : 0; i < 12; ++i) FUZZ_CHECK(slots[i] == kUntouched);

  // Eight slots are too few: 0 and nothing written.
  uint64_t few[8];
  for (auto &s : few) s = kUntouched;
  FUZZ_CHECK(bq_parse_header_min(data, size, few, 8) == 0);
  for (const uint64_t s : few) FUZZ_CHECK(s == kUntouched);
  if (!mine) return 0;

  const uint8_t base = bq_cmd_normalize_data(mine->cmd);
  FUZZ_CHECK(slots[0] == mine->cmd);
  FUZZ_CHECK(slots[1] == base);
  FUZZ_CHECK(slots[2] == (mine->cmd == 64 || mine->cmd == 128 || mine->cmd == 171 ? 1u : 0u));
  FUZZ_CHECK(slots[3] == mine->r);
  FUZZ_CHECK(slots[4] == 4u * mine->r + 2);
  FUZZ_CHECK(slots[5] == mine->aid);
  FUZZ_CHECK(slots[6] == mine->tid);
  FUZZ_CHECK(slots[7] == mine->ts);
  FUZZ_CHECK(slots[8] == (mine->crc16_ok ? 1u : 0u));
  // The exported checksum with the frame's parameters agrees.
  FUZZ_CHECK(bq_crc16_ccitt_pub(data, size - 2, 0x1021, 0xFFFF) == fuzz::crc16({data, size - 2}));
  const size_t body_at = 4u * mine->r + 9;
  FUZZ_CHECK(bq_crc8(data + body_at, size - 3 - body_at, 0x07, 0x00) ==
             fuzz::crc8({data + body_at, size - 3 - body_at}));
  FUZZ_CHECK(bq_cmd_is_data(mine->cmd) == (base == 63 || base == 127 || base == 170 ? 1 : 0));
  return 0;
}
