/*
 * Turns the shared refresh command-line options into RefreshSettings, and settings back into help
 * and summary text. refresh_from_options starts from kDefaultRefresh. --no-refresh alone switches
 * both bounds off; otherwise each bound that is given overrides its default.
 */
#include "refresh_options.hpp"

namespace nucore::tool {

// Defaults come from kDefaultRefresh, so the help text follows any change to them.
std::string refresh_help() {
  return "  --refresh-packets N  send a device's next packet as FULL after N packets\n"
         "                       without one (default " +
         std::to_string(kDefaultRefresh.packets) +
         "; 0: never)\n"
         "  --refresh-seconds T  ... and when its last FULL is T seconds old (default " +
         std::to_string(kDefaultRefresh.seconds) +
         ";\n"
         "                       0: never)\n"
         "  --no-refresh         FULL packets only for new templates: a receiver that\n"
         "                       lost its state then never decodes the device again\n";
}

std::optional<RefreshSettings> refresh_from_options(const Options &options, std::string &error) {
  RefreshSettings settings = kDefaultRefresh;
  if (options.has("--no-refresh")) {
    // Combining --no-refresh with either bound is an error, not a case where one option wins.
    if (options.has("--refresh-packets") || options.has("--refresh-seconds")) {
      error = "--no-refresh takes no --refresh-packets or --refresh-seconds";
      return std::nullopt;
    }
    return RefreshSettings{0, 0};
  }
  // Each given bound replaces only its own default: --refresh-packets 0 alone keeps the default
  // seconds bound.
  for (const auto &[name, target] : {std::pair{"--refresh-packets", &settings.packets},
                                     std::pair{"--refresh-seconds", &settings.seconds}}) {
    const auto text = options.get(name);
    if (!text) continue;
    // Capping parse_count at UINT32_MAX makes the cast below lossless.
    const auto value = parse_count(*text, UINT32_MAX);
    if (!value) {
      error =
          std::string(name) + " needs a whole number from 0 to 4294967295, not \"" + *text + "\"";
      return std::nullopt;
    }
    *target = static_cast<uint32_t>(*value);
  }
  return settings;
}

std::string refresh_text(const RefreshSettings &settings) {
  // With packets 32 and seconds 0 the text is "a FULL after 32 packets without one".
  if (settings.off()) return "off";
  std::string text = "a FULL after ";
  if (settings.packets != 0) text += std::to_string(settings.packets) + " packets";
  if (settings.packets != 0 && settings.seconds != 0) text += " or ";
  if (settings.seconds != 0) text += std::to_string(settings.seconds) + " s";
  return text + " without one";
}

}  // namespace nucore::tool
