#include "fusion/send_line.hpp"

#include "frame/packet.hpp"
#include "store/registry_file.hpp"

namespace nucore {
namespace {

template <typename Line>
FusionUpdate send_locked(FusionContext &ctx, uint32_t aid, bool force_full, const Line &line,
                         std::string_view registry_root) {
  registry_load(ctx, aid, registry_root);
  FusionUpdate update = encode_update(ctx, aid, force_full, line.sig, line.vals);
  if (update.flags & (kFlagNewTemplate | kFlagValuesStored)) registry_save(ctx, aid, registry_root);
  return update;
}

std::string_view packet_body(const FusionUpdate &update, std::string_view raw_input) {
  return (update.flags & kFlagFull) ? raw_input : std::string_view(update.payload);
}

}  // namespace

bool ts_text_frames(std::string_view ts_text) {
  uint8_t ts[kPacketTsBytes];
  return ts_bytes_of(ts_text, ts);
}

FusionUpdate send_line_locked(FusionContext &ctx, uint32_t aid, bool force_full,
                              const DecomposedLine &line, std::string_view registry_root) {
  return send_locked(ctx, aid, force_full, line, registry_root);
}

FusionUpdate send_line_locked(FusionContext &ctx, uint32_t aid, bool force_full,
                              const DecomposedView &line, std::string_view registry_root) {
  return send_locked(ctx, aid, force_full, line, registry_root);
}

std::optional<std::string> frame_update(const FusionUpdate &update, uint32_t aid,
                                        std::string_view raw_input, std::string_view ts_text) {
  return build_packet(update.cmd, aid, update.tid, ts_text, packet_body(update, raw_input));
}

bool append_framed_update(std::string &out, const FusionUpdate &update, uint32_t aid,
                          std::string_view raw_input, std::string_view ts_text) {
  return append_packet(out, update.cmd, aid, update.tid, ts_text, packet_body(update, raw_input));
}

bool append_framed_update(std::string &out, const FusionUpdate &update, uint32_t aid,
                          std::string_view raw_input, std::span<const uint8_t, kPacketTsBytes> ts) {
  return append_packet(out, update.cmd, aid, update.tid, ts, packet_body(update, raw_input));
}

}  // namespace nucore
