#include "line/decompose.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/byte_reader.hpp"
#include "common/byte_scan.hpp"
#include "common/text_appender.hpp"
#include "line/address_prefix.hpp"
#include "line/timestamp_text.hpp"

namespace nucore {

namespace {

// One piece between '|' as found by the scan: its bounds in the body, its
// first '>' and its last ':' (kNone when absent), relative to its start.
constexpr size_t kNone = std::string_view::npos;

// Walks the body eight bytes at a time and hands each piece to on_piece in
// order, with its first '>' and last ':'.
template <typename OnPiece>
void scan_pieces(std::string_view body, OnPiece &&on_piece) {
  size_t start = 0;
  size_t gt = kNone;
  size_t colon = kNone;
  for (size_t base = 0; base < body.size(); base += 8) {
    const size_t n = std::min<size_t>(8, body.size() - base);
    const uint64_t w = load_word(body.data() + base, n);
    uint64_t bars = bytes_equal(w, kSegmentEnd);
    uint64_t gts = bytes_equal(w, kSensorMark);
    uint64_t colons = bytes_equal(w, kValueMark);
    while (bars != 0) {
      const uint64_t bar_bit = bars & (~bars + 1);
      const uint64_t before = bar_bit - 1;  // the bits of the bytes before the '|'
      const size_t at = base + first_marked(bar_bit);
      if (gt == kNone && (gts & before) != 0) gt = base + first_marked(gts & before) - start;
      if ((colons & before) != 0) colon = base + last_marked(colons & before) - start;
      on_piece(body.substr(start, at - start), gt, colon);
      start = at + 1;
      gt = kNone;
      colon = kNone;
      const uint64_t after = ~(before | bar_bit);
      bars &= after;
      gts &= after;
      colons &= after;
    }
    if (gt == kNone && gts != 0) gt = base + first_marked(gts) - start;
    if (colons != 0) colon = base + last_marked(colons) - start;
  }
  if (start < body.size()) on_piece(body.substr(start), gt, colon);
}

// A piece is a sensor segment when its last ':' follows its first '>'.
bool is_sensor_piece(size_t gt, size_t colon) {
  return gt != kNone && colon != kNone && colon > gt;
}

// The one split: the timestamp text, the signature appended to sig, and each
// value handed to add_value, in order. A piece is a sensor segment when its
// last ':' follows its first '>'; other non-empty pieces are tails.
template <typename AddValue>
Result<void, LineError> split_line(std::string_view line, std::string_view &ts_text,
                                   std::string &sig, AddValue &&add_value) {
  if (line.size() > kMaxLineBytes) return failure(LineError::kTooLong);
  line = line_after_prefix(line);
  const size_t bar = line.find(kSegmentEnd);
  if (bar == std::string_view::npos) return failure(LineError::kNoHead);
  const std::string_view head = line.substr(0, bar);
  const size_t dot = head.rfind(kFieldDot);
  if (dot == std::string_view::npos) return failure(LineError::kNoTimestamp);

  ts_text = head.substr(dot + 1);
  sig.reserve(sig.size() + line.size() + 8);
  TextAppender out(sig);
  out.put(head.substr(0, dot + 1));
  out.put(kTsPlaceholder);
  out.put(kSegmentEnd);
  bool first = true;
  size_t sensors = 0;
  scan_pieces(line.substr(bar + 1), [&](std::string_view piece, size_t gt, size_t colon) {
    if (piece.empty()) return;
    if (!first) out.put(kSegmentEnd);
    first = false;
    if (!is_sensor_piece(gt, colon)) {
      out.put(piece);  // tail segment
      return;
    }
    if (++sensors > kMaxLineSensors) return;
    add_value(piece.substr(gt + 1, colon - gt - 1));
    add_value(piece.substr(colon + 1));
    out.put(piece.substr(0, gt + 1));
    out.put(std::string_view(kSensorSlots, std::size(kSensorSlots)));
  });
  out.put(kSegmentEnd);
  if (sensors > kMaxLineSensors) return failure(LineError::kTooManySensors);
  return {};
}

}  // namespace

bool line_within_limits(std::string_view line) {
  if (line.size() > kMaxLineBytes) return false;
  line = line_after_prefix(line);
  const size_t bar = line.find(kSegmentEnd);
  if (bar == std::string_view::npos) return true;
  size_t sensors = 0;
  scan_pieces(line.substr(bar + 1), [&sensors](std::string_view piece, size_t gt, size_t colon) {
    if (!piece.empty() && is_sensor_piece(gt, colon)) ++sensors;
  });
  return sensors <= kMaxLineSensors;
}

Result<DecomposedLine, LineError> decompose_line(std::string_view line) {
  DecomposedLine d;
  std::string_view ts_text;
  const auto split =
      split_line(line, ts_text, d.sig, [&d](std::string_view v) { d.vals.emplace_back(v); });
  if (!split) return failure(split.error());
  d.ts_text.assign(ts_text);
  return d;
}

Result<void, LineError> decompose_line_into(std::string_view line, DecomposedView &out) {
  out.sig.clear();
  out.vals.clear();
  out.timestamp.reset();
  return split_line(line, out.ts_text, out.sig,
                    [&out](std::string_view v) { out.vals.push_back(v); });
}

void learn_segment_head(WrittenLine &written, size_t position, std::string_view head) {
  if (written.heads.size() <= position) written.heads.resize(position + 1);
  WrittenLine::Head &split = written.heads[position];
  // As the scan splits a segment of this head and a value (which holds no
  // separator): at the head's first '>' and its final ':'.
  const size_t gt = head.find(kSensorMark);
  split.splits = head.find(kSegmentEnd) == std::string_view::npos;
  split.sig_piece.assign(head.substr(0, gt + 1));
  split.sig_piece.append(kSensorSlots, std::size(kSensorSlots));
  split.first_value.assign(head.substr(gt + 1, head.size() - gt - 2));
  written.tail_heads = SIZE_MAX;
}

namespace {

// Makes written.sig_tail for the line's number of sensors unless it is made.
void make_sig_tail(WrittenLine &written) {
  const size_t sensors = written.sensors;
  if (written.tail_heads == sensors) return;
  std::string &tail = written.sig_tail;
  tail.assign(kTsPlaceholder);
  tail += kSegmentEnd;
  written.tail_splits = true;
  for (size_t k = 0; k < sensors; ++k) {
    if (k != 0) tail += kSegmentEnd;
    tail += written.heads[k].sig_piece;
    written.tail_splits = written.tail_splits && written.heads[k].splits;
  }
  tail += kSegmentEnd;
  written.tail_heads = sensors;
}

}  // namespace

Result<void, LineError> decompose_written_line(std::string_view text, WrittenLine &written,
                                               DecomposedView &out) {
  // The scan splits at the first ';', the first '|' and the last '.' before
  // it: the parts show the same split when the first ';' ends the address
  // prefix and neither the device id, the state code nor a head holds a
  // '|'. The values follow each other, so the text holds them all when it
  // holds the last.
  const size_t sensors = written.sensors;
  const size_t ts_at = written.start + written.id_size + 1 + written.state_size + 1;
  const size_t end = sensors == 0 || sensors > WrittenLine::kMaxSensors
                         ? ts_at + kTimestampTextLength
                         : written.values[sensors - 1].start + written.values[sensors - 1].size;
  if (!written.shows_split || sensors > WrittenLine::kMaxSensors || text.size() > kMaxLineBytes ||
      end > text.size() || written.start == 0 || text.find(kAddressEnd) != written.start - 1 ||
      text.substr(written.start, ts_at - written.start).find(kSegmentEnd) != std::string_view::npos)
    return decompose_line_into(text, out);
  make_sig_tail(written);
  if (!written.tail_splits) return decompose_line_into(text, out);
  out.ts_text = text.substr(ts_at, kTimestampTextLength);
  out.timestamp = written.timestamp;
  out.sig.assign(text.substr(written.start, ts_at - written.start));
  out.sig += written.sig_tail;
  out.vals.resize(2 * sensors);
  std::string_view *vals = out.vals.data();
  for (size_t k = 0; k < sensors; ++k) {
    const WrittenLine::Value &value = written.values[k];
    vals[2 * k] = written.heads[k].first_value;
    vals[2 * k + 1] = std::string_view(text.data() + value.start, value.size);
  }
  return {};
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
