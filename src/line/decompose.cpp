#include "line/decompose.hpp"

#include "codec/byte_reader.hpp"

namespace nucore {

std::optional<DecomposedLine> decompose_line(std::string_view line) {
  if (const size_t semi = line.find(';'); semi != std::string_view::npos)
    line.remove_prefix(semi + 1);
  const size_t bar = line.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view head = line.substr(0, bar);
  std::string_view body = line.substr(bar + 1);
  const size_t dot = head.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;

  DecomposedLine d;
  d.ts_text.assign(head.substr(dot + 1));
  d.sig.reserve(line.size() + 8);
  d.sig.append(head.substr(0, dot));
  d.sig.append(".{TS}|");
  bool first = true;
  while (!body.empty()) {
    const size_t end = body.find('|');
    const std::string_view piece = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    if (piece.empty()) continue;
    if (!first) d.sig.push_back('|');
    first = false;
    const size_t gt = piece.find('>');
    const size_t colon =
        gt == std::string_view::npos ? std::string_view::npos : piece.rfind(':');
    if (colon == std::string_view::npos || colon < gt) {
      d.sig.append(piece);  // tail segment
      continue;
    }
    d.vals.emplace_back(piece.substr(gt + 1, colon - gt - 1));
    d.vals.emplace_back(piece.substr(colon + 1));
    d.sig.append(piece.substr(0, gt + 1));
    d.sig.push_back(kValuePlaceholder);
    d.sig.push_back(':');
    d.sig.push_back(kValuePlaceholder);
  }
  d.sig.push_back('|');
  return d;
}

std::string decomposed_to_binary(const DecomposedLine &d) {
  size_t total = 12 + d.ts_text.size() + d.sig.size();
  for (const auto &v : d.vals) total += 4 + v.size();
  std::string out;
  out.reserve(total);
  put_u32(out, static_cast<uint32_t>(d.ts_text.size()));
  put_u32(out, static_cast<uint32_t>(d.sig.size()));
  put_u32(out, static_cast<uint32_t>(d.vals.size()));
  out.append(d.ts_text);
  out.append(d.sig);
  for (const auto &v : d.vals) put_u32(out, static_cast<uint32_t>(v.size()));
  for (const auto &v : d.vals) out.append(v);
  return out;
}

}  // namespace nucore
