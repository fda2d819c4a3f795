// The registry root of a sender or a receiver, checked before the first
// packet.
//
// The library keeps a device's templates in files under the root and treats
// every file error as "no file": a root it cannot write would let a sender
// restart from nothing without a word, and a root shared by a sender and a
// receiver would mix their state under the same file names. So the tool
// creates the root, proves that it can write there, and marks it with its
// role in the file nucore-role ("sender" or "receiver"); a root marked for
// the other role is refused. A root without the file is taken and marked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "refresh_policy.hpp"

namespace nucore::tool {

enum class RegistryRole { kSender, kReceiver };

inline constexpr std::string_view kRoleFileName = "nucore-role";
inline constexpr std::string_view kRefreshFileName = "nucore-refresh";

[[nodiscard]] std::string_view role_name(RegistryRole role);

// Creates the root with its missing parents, checks that files can be made
// in it and marks it with the role. nullopt when the root is ready, else why
// it cannot be used.
[[nodiscard]] std::optional<std::string> prepare_registry_root(const std::string &root,
                                                               RegistryRole role);

struct RefreshPosition {
  uint32_t aid = 0;
  RefreshState state;
};

// The positions of a refresh file: lines "aid packets last_full_ms" (decimal
// numbers apart by spaces; blank lines skipped). nullopt with "<line>: why"
// in error for any other text.
[[nodiscard]] std::optional<std::vector<RefreshPosition>> parse_refresh_positions(
    std::string_view text, std::string &error);

// A sender keeps its refresh positions in the root, so that a sender run for
// a few facts at a time still sends its FULL packets: lines "aid packets
// last_full_ms". A missing file is no position; nullopt or why the file is
// unusable.
[[nodiscard]] std::optional<std::string> load_refresh_positions(const std::string &root,
                                                                RefreshPolicy &policy);
// Replaces the file whole (a new file renamed over the old one); nullopt or
// why it could not be saved.
[[nodiscard]] std::optional<std::string> save_refresh_positions(const std::string &root,
                                                                const RefreshPolicy &policy);

}  // namespace nucore::tool
