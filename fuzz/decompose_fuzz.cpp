// bq_auto_decompose_input on arbitrary bytes, with the invariants of a
// decomposition checked against the binary form it writes.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "brenvolquist_nucore.h"
#include "line/decompose.hpp"

namespace {

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  const int32_t need = bq_auto_decompose_input(text, size, nullptr, 0);
  if (need == 0) return 0;
  if (need > 0) std::abort();
  std::vector<uint8_t> out(static_cast<size_t>(-need));
  if (bq_auto_decompose_input(text, size, out.data(), out.size()) != -need) std::abort();
  const uint32_t ts_len = be32(&out[0]), sig_len = be32(&out[4]), count = be32(&out[8]);
  const std::string_view sig(reinterpret_cast<const char *>(out.data()) + 12 + ts_len, sig_len);
  // The signature ends with '|', and values come in pairs, one pair per sensor segment.
  if (sig.empty() || sig.back() != '|') std::abort();
  if (count % 2 != 0) std::abort();
  const auto d = nucore::decompose_line(std::string_view(text, size));
  if (!d || d->vals.size() != count || d->sig != sig) std::abort();
  return 0;
}
