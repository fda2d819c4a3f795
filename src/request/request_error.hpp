// The failures a request can answer, each with its fixed JSON text.
#pragma once

#include <cstdint>
#include <string_view>

namespace nucore {

enum class RequestError : uint8_t {
  kInvalidJson,
  kAutoDecomposeFailed,
  kInvalidPacketB64,
  kPacketTooShort,
  kIncompleteHeader,
  kUnknownCommand,
  kReceiveApplyFailed,
};

// The answer text of error, byte for byte.
[[nodiscard]] constexpr std::string_view error_text(RequestError error) noexcept {
  switch (error) {
    case RequestError::kInvalidJson:
      return R"({"error":"invalid_json"})";
    case RequestError::kAutoDecomposeFailed:
      return R"({"error":"auto_decompose_failed"})";
    case RequestError::kInvalidPacketB64:
      return R"({"error":"invalid_packet_b64"})";
    case RequestError::kPacketTooShort:
      return R"({"error":"Packet too short"})";
    case RequestError::kIncompleteHeader:
      return R"({"error":"Incomplete Binary Header"})";
    case RequestError::kUnknownCommand:
      return R"({"error":"unknown_command"})";
    case RequestError::kReceiveApplyFailed:
      return R"({"error":"fusion_receive_apply_failed"})";
  }
  return {};
}

}  // namespace nucore
