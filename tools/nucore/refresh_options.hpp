// The refresh options shared by nucore send and nucore simulate.
#pragma once

#include <optional>
#include <string>

#include "cli.hpp"
#include "refresh_policy.hpp"

namespace nucore::tool {

inline constexpr OptionDef kRefreshOptions[] = {
    {"--refresh-packets", true}, {"--refresh-seconds", true}, {"--no-refresh", false}};

// The help lines of the options, with the defaults filled in.
[[nodiscard]] std::string refresh_help();

// The settings the options give; nullopt with a reason in error.
[[nodiscard]] std::optional<RefreshSettings> refresh_from_options(const Options &options,
                                                                  std::string &error);

// "a FULL after 32 packets or 600 s without one", or "off".
[[nodiscard]] std::string refresh_text(const RefreshSettings &settings);

}  // namespace nucore::tool
