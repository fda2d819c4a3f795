// Template registry files: one JSON file per device under a caller-named
// root, registry_root/DD/DD/<aid>.json (DD from the aid zero-padded to ten
// digits), holding the device's templates and last values so they outlive
// the context. Persistence is best effort: failures are silent and the
// in-memory record stays authoritative.
//
// File content:
//   {"aid": "<aid>", "templates": {"<tid>": {"sig": "<signature>",
//                                            "last_vals_bin": ["<base64>", ...]}}}
// written in a fixed two-space pretty layout; each record may also be read
// in array form, members in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "store/device_templates.hpp"

namespace nucore {

using DeviceMap = IntMap<uint32_t, DeviceTemplates>;

// The largest registry file read. A larger one is not read at all (its
// device starts empty), and a record whose file would be larger is not
// written (its old file is removed).
inline constexpr size_t kMaxRegistryFileBytes = 1024 * 1024;

// registry_root/DD/DD/<aid>.json; no second '/' when the root ends in one.
[[nodiscard]] std::string registry_path(std::string_view registry_root, uint32_t aid);

// Brings the device's record from its file, unless devices already holds the
// device or registry_root is empty. An unreadable file, or one without any
// template under a valid id, leaves devices exactly as it was. The caller
// holds the context's lock.
void registry_load(DeviceMap &devices, uint32_t aid, std::string_view registry_root);

// The same for a context: a file found unusable is remembered by its stamp
// and not read again until it changes.
void registry_load(FusionContext &ctx, uint32_t aid, std::string_view registry_root);

// Writes the device's record to its file (creating its directories), unless
// registry_root is empty or devices has no record for aid. The file is
// written under a temporary name in the same directory and renamed over the
// old one, so a reader sees either the old or the new content whole. The
// caller holds the context's lock.
//
// The directories below the root are opened (and made) without following a
// symbolic link; the root itself is the caller's choice. Nothing stays open
// between calls. The temporary name carries 64 bits no other process can
// foresee (a count and the process id under a keyed hash whose key comes
// from the kernel's random source), and a taken one is replaced by another.
// A writer locks its temporary file (flock) until the rename and learns of
// late write errors before it; before the write, temporary files in the
// device's directory that nobody holds, left by a save that was killed, are
// removed.
void registry_save(const DeviceMap &devices, uint32_t aid, std::string_view registry_root);

// The same for a context: stale temporary files are looked for on the
// context's first save into each directory.
void registry_save(FusionContext &ctx, uint32_t aid, std::string_view registry_root);

// The same for many devices, each directory opened once for a run of
// devices in it (aids in ascending order share directories).
void registry_save_all(FusionContext &ctx, std::span<const uint32_t> aids,
                       std::string_view registry_root);

// The file content for a device: the pretty layout, templates in ascending
// tid order.
[[nodiscard]] std::string registry_serialize(uint32_t aid, const DeviceTemplates &record);

enum class RegistryError : uint8_t {
  kMalformed,         // not the file's JSON layout
  kNoTemplate,        // no template member has a valid tid name
  kTemplateTooLarge,  // a template beyond the line limits
};

// The record a file's content describes.
[[nodiscard]] Result<DeviceTemplates, RegistryError> registry_parse(std::string_view text);

// ---- Test hooks (not part of the library's interface) ----

// The part of a temporary name no other writer can foresee, as the next
// save would take it.
[[nodiscard]] std::string registry_temp_suffix_for_testing();

}  // namespace nucore
