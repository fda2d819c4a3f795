// Version, placeholder and reserved operations.
#include <cstring>
#include <string_view>

#include "abi/deliver.hpp"
#include "brenvolquist_nucore.h"

using nucore::deliver;

extern "C" {

// Returns 1 after writing the version text and a NUL, and 0 with nothing written when out is null
// or too small. A 5-character version needs capacity 6.
int32_t bq_nucore_version(char *out, size_t capacity) noexcept {
  constexpr std::string_view kVersion = BQ_VERSION_TEXT;
  if (out == nullptr || capacity < kVersion.size() + 1) return 0;
  std::memcpy(out, kVersion.data(), kVersion.size());
  out[kVersion.size()] = '\0';
  return 1;
}

// Both inputs are ignored. The answer is always "{}" under the count rule: 2 when capacity is at
// least 2, and -2 otherwise.
int32_t bq_standardize_json_v1(const char *, size_t, char *out, size_t capacity) noexcept {
  return deliver(std::string_view("{}"), out, capacity);
}

// #name turns the export's own name into the error text, so each reserved export answers JSON that
// names itself.
#define NUCORE_RESERVED(name)                                                                  \
  int32_t name(const char *, size_t, char *out, size_t capacity) noexcept {                    \
    return deliver(std::string_view(R"({"ok":false,"error":")" #name R"(_not_implemented"})"), \
                   out, capacity);                                                             \
  }

NUCORE_RESERVED(bq_handshake_negotiate_v1)
NUCORE_RESERVED(bq_node_dispatch_json_v1)
NUCORE_RESERVED(bq_node_ensure_id_json_v1)
NUCORE_RESERVED(bq_node_transmit_json_v1)
NUCORE_RESERVED(bq_transporter_listen_v1)
NUCORE_RESERVED(bq_transporter_send_v1)

#undef NUCORE_RESERVED

}  // extern "C"
