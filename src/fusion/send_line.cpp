#include "fusion/send_line.hpp"

#include "codec/base64.hpp"
#include "fusion/packet.hpp"
#include "fusion/registry_file.hpp"

namespace nucore {

bool ts_text_frames(std::string_view ts_text) {
  const auto ts = base64_url_decode(ts_text);
  return ts && ts->size() >= 6;
}

FusionUpdate send_line_locked(FusionContext &ctx, uint32_t aid, bool force_full,
                              const DecomposedLine &line, std::string_view registry_root) {
  registry_load(ctx.devices, aid, registry_root);
  FusionUpdate update = encode_update(ctx, aid, force_full, line.sig, line.vals);
  if (update.flags & (kFlagNewTemplate | kFlagValuesStored))
    registry_save(ctx.devices, aid, registry_root);
  return update;
}

std::optional<std::string> frame_update(const FusionUpdate &update, uint32_t aid,
                                        std::string_view raw_input, std::string_view ts_text) {
  const std::string_view body = (update.flags & kFlagFull) ? raw_input : update.payload;
  return build_packet(update.cmd, aid, update.tid, ts_text, body);
}

}  // namespace nucore
