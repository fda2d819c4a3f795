// The refresh positions a sender keeps in its registry root: any text is
// either read into positions that write back to the same values, or refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "registry_root.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string error;
  const auto positions = nucore::tool::parse_refresh_positions(text, error);
  if (!positions) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  std::string again;
  for (const auto &p : *positions) {
    again += std::to_string(p.aid) + ' ' + std::to_string(p.state.packets_since_full) + ' ' +
             std::to_string(p.state.last_full_ms) + '\n';
  }
  const auto reread = nucore::tool::parse_refresh_positions(again, error);
  if (!reread || reread->size() != positions->size()) __builtin_trap();
  for (size_t i = 0; i < positions->size(); ++i) {
    const auto &a = (*positions)[i];
    const auto &b = (*reread)[i];
    if (a.aid != b.aid || a.state.packets_since_full != b.state.packets_since_full ||
        a.state.last_full_ms != b.state.last_full_ms) {
      __builtin_trap();
    }
  }
  return 0;
}
