// The Base64 run decoder on arbitrary text: the run it finds must be the
// longest prefix of alphabet characters and '=', decoded exactly as this
// harness's own strict decoder decodes it, with the first byte of the input
// choosing how small the head is; nothing may be written past the head.
#include <cstdint>
#include <string_view>
#include <vector>

#include "codec/base64.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t head_size = data[0] == 0xFF ? 512 : data[0];
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  constexpr uint8_t kUntouched = 0xA5;
  std::vector<uint8_t> head(head_size + 16, kUntouched);
  const auto run = nucore::base64_std_decode_run(text, std::span<uint8_t>(head).first(head_size));

  constexpr std::string_view kRunBytes =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  size_t n = 0;
  while (n < text.size() && kRunBytes.find(text[n]) != std::string_view::npos) ++n;
  const auto bytes = fuzz::base64_std(text.substr(0, n));
  FUZZ_CHECK(run.has_value() == bytes.has_value());
  for (size_t i = head_size; i < head.size(); ++i) FUZZ_CHECK(head[i] == kUntouched);
  if (!bytes) return 0;
  FUZZ_CHECK(run->text_size == n);
  FUZZ_CHECK(run->decoded_size == bytes->size());
  for (size_t i = 0; i < bytes->size() && i < head_size; ++i)
    FUZZ_CHECK(head[i] == static_cast<uint8_t>((*bytes)[i]));
  return 0;
}
