/*
 * Turns one binary fact record into a compact text line in a single pass, appending to the
 * caller's string and cutting it back to its old size on any failure. write_line reads the fields
 * in record order through a ByteReader and writes the device id, the device state code, the
 * timestamp text, one segment per sensor, then the optional geohash, url and message tails.
 * MemoWriter sits between the parse and the caller's LineMemo. It reuses the remembered segment
 * heads and device state code when names repeat. It also notes in memo.written the offsets that
 * decompose_written_line reads back. A line with a tail, or with a head it did not remember,
 * clears shows_split so that later split scans the text instead.
 */
#include "line/compact_line.hpp"

#include <string_view>

#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/same_bytes.hpp"
#include "common/text_appender.hpp"
#include "common/utf8.hpp"
#include "compress/scaled_value.hpp"
#include "compress/unit_text.hpp"
#include "line/grammar.hpp"
#include "line/timestamp_text.hpp"

namespace nucore {
namespace {

// The length a record gives an absent OptLenString; every other length is read as that many text
// bytes.
constexpr uint32_t kAbsentText = 0xFFFFFFFFu;

// An OptLenString: whether the text is present, and the text.
struct Tail {
  bool present;
  std::string_view text;
};

// Fails on a short length, a short text or text that is not valid UTF-8; the absent marker gives
// present false with an empty view.
Result<Tail, LineError> read_tail(ByteReader &reader) {
  const auto length = reader.u32();
  if (!length) return failure(LineError::kMalformedRecord);
  if (*length == kAbsentText) return Tail{false, {}};
  const auto text = reader.bytes(*length);
  if (!text || !is_valid_utf8(*text)) return failure(LineError::kMalformedRecord);
  return Tail{true, *text};
}

// The code of a state name: the registry's own spelling is known already.
std::string_view state_code(const Compressor &compressor, std::string_view name) {
  if (const std::string *known = known_text(compressor.known_states, name)) return *known;
  return lookup_code(compressor.state_codes, name);
}

// The unit text: the registry's own spelling of a unit is known already.
void append_unit(const Compressor &compressor, std::string_view unit, std::string &out) {
  if (const std::string *known = known_text(compressor.known_units, unit)) {
    out += *known;
    return;
  }
  append_unit_text(compressor, unit, out);
}

void write_head(const Compressor &compressor, std::string_view sensor_id, std::string_view state,
                std::string_view unit, std::string &out) {
  out += sensor_id;
  out += kSensorMark;
  out += state_code(compressor, state);
  out += kFieldDot;
  append_unit(compressor, unit, out);
  out += kValueMark;
}

// The writer's use of the caller's LineMemo. Names equal to the remembered
// ones are already known to be valid UTF-8; the others are checked here.
class MemoWriter {
 public:
  // written_ refers into the same memo, so every note lands directly in memo.written.
  explicit MemoWriter(LineMemo &memo) : memo_(memo), written_(memo.written) {}

  void note_line_start(size_t at, size_t id_size, size_t sensors) {
    written_.start = at;
    written_.id_size = id_size;
    written_.sensors = sensors;
    // Starts true for each line; note_tail or a head that is not remembered clears it.
    written_.shows_split = true;
  }
  void note_timestamp(uint64_t ticks) { written_.timestamp = ticks & kTimestampMask; }
  void note_value(size_t position, size_t at, size_t size) {
    // Positions from kMaxSensors on are not noted; decompose_written_line then falls back to a
    // scan for such a line.
    if (position < WrittenLine::kMaxSensors) written_.values[position] = {at, size};
  }
  void note_tail() { written_.shows_split = false; }

  void put_device_state(const Compressor &compressor, std::string_view name, TextAppender &out) {
    // The code is looked up again only when the name differs from the remembered one, so a
    // repeated state costs one byte compare.
    if (!memo_.device_state_set || !same_bytes(name, memo_.device_state)) {
      memo_.device_state.assign(name);
      memo_.device_state_code.assign(state_code(compressor, name));
      memo_.device_state_set = true;
    }
    out.put(memo_.device_state_code);
    // Recorded so the timestamp's offset can be computed as start + id_size + 1 + state_size + 1.
    written_.state_size = memo_.device_state_code.size();
  }

  // The names come unchecked: false when one is not valid UTF-8.
  [[nodiscard]] bool put_head(const Compressor &compressor, size_t position,
                              std::string_view sensor_id, std::string_view state,
                              std::string_view unit, TextAppender &out) {
    // Heads past kPositions, or whose three names exceed 256 bytes together, are built in scratch
    // and never remembered, so the line can no longer show its split.
    if (position >= LineMemo::kPositions ||
        sensor_id.size() + state.size() + unit.size() > LineMemo::kMaxNames) {
      if (!is_valid_utf8(sensor_id) || !is_valid_utf8(state) || !is_valid_utf8(unit)) return false;
      memo_.scratch.clear();
      write_head(compressor, sensor_id, state, unit, memo_.scratch);
      out.put(memo_.scratch);
      written_.shows_split = false;
      return true;
    }
    if (memo_.heads.size() <= position) memo_.heads.resize(position + 1);
    LineMemo::Head &known = memo_.heads[position];
    // Changed names are checked, then learned; learn_segment_head also resets tail_heads so the
    // signature tail is rebuilt.
    if (!known.set || !same_bytes(sensor_id, known.sensor_id) || !same_bytes(state, known.state) ||
        !same_bytes(unit, known.unit)) {
      if (!is_valid_utf8(sensor_id) || !is_valid_utf8(state) || !is_valid_utf8(unit)) return false;
      learn(compressor, known, sensor_id, state, unit);
      learn_segment_head(written_, position, known.text);
    }
    out.put(known.text);
    return true;
  }

  // When the record's next sensor has exactly the names remembered at
  // position (the same record bytes, so the same valid texts): puts the
  // remembered head and gives the offsets of the names' bytes before and
  // after the value.
  [[nodiscard]] bool put_known_head(const ByteReader &reader, size_t position, TextAppender &out,
                                    size_t &names_bytes) {
    if (position >= memo_.heads.size()) return false;
    const LineMemo::Head &known = memo_.heads[position];
    // Compares the record's raw bytes at the reader's position: the length-prefixed id and state,
    // then, 8 bytes later past the f64 value, the length-prefixed unit. A match proves the texts
    // equal ones already checked for UTF-8.
    if (!known.set || !reader.bytes_at(0, known.record_names) ||
        !reader.bytes_at(known.record_names.size() + 8, known.record_unit))
      return false;
    out.put(known.text);
    names_bytes = known.record_names.size();
    return true;
  }

 private:
  static void learn(const Compressor &compressor, LineMemo::Head &known, std::string_view sensor_id,
                    std::string_view state, std::string_view unit) {
    known.sensor_id.assign(sensor_id);
    known.state.assign(state);
    known.unit.assign(unit);
    known.record_names.clear();
    // record_names mirrors the wire form, each name behind its big-endian u32 length: sensor "t1"
    // with state "ok" gives 00 00 00 02 't' '1' 00 00 00 02 'o' 'k'.
    put_u32(known.record_names, static_cast<uint32_t>(sensor_id.size()));
    known.record_names.append(sensor_id);
    put_u32(known.record_names, static_cast<uint32_t>(state.size()));
    known.record_names.append(state);
    known.record_unit.clear();
    put_u32(known.record_unit, static_cast<uint32_t>(unit.size()));
    known.record_unit.append(unit);
    known.text.clear();
    write_head(compressor, sensor_id, state, unit, known.text);
    known.set = true;
  }

  LineMemo &memo_;
  WrittenLine &written_;
};

void put_base64url(std::string_view text, TextAppender &out) {
  base64_url_append(as_bytes(text), out.flushed());
}

// A sensor's value text and the '|' after it.
void put_value(double value, const Compressor &compressor, size_t position, TextAppender &out,
               MemoWriter &memo) {
  // value_at and value_size cover only the Base62 digits, not the '|' written after them.
  const int64_t scaled = scaled_integer(value, compressor.scale, true);
  const size_t value_at = out.size();
  // Room for the longest Base62 text is reserved, then only the bytes actually written are kept.
  const size_t value_size = base62_write(scaled, out.reserve(kBase62MaxText));
  out.advance(value_size);
  memo.note_value(position, value_at, value_size);
  out.put(kSegmentEnd);
}

// Parses and writes in one pass; the caller rolls out back on failure.
bool write_line(const Compressor &compressor, ByteReader &reader, TextAppender &out,
                MemoWriter &memo) {
  const auto device_id = reader.len_string();
  if (!device_id) return false;
  const auto device_state = reader.len_string();
  if (!device_state) return false;
  const auto timestamp = reader.f64();
  if (!timestamp) return false;
  const auto sensor_count = reader.u32();
  // A count the rest of the record cannot hold fails before anything is
  // reserved for it.
  if (!sensor_count || *sensor_count > reader.remaining() / kMinSensorRecordBytes) return false;

  // start is the offset of the device id within out, after whatever text the caller already put
  // there.
  memo.note_line_start(out.size(), device_id->size(), *sensor_count);
  out.put(*device_id);
  out.put(kFieldDot);
  memo.put_device_state(compressor, *device_state, out);
  out.put(kFieldDot);
  const uint64_t ticks = timestamp_ticks(*timestamp, compressor.ts_to_ms);
  memo.note_timestamp(ticks);
  // Always exactly kTimestampTextLength bytes, which decompose_written_line relies on when it
  // slices ts_text.
  write_timestamp_text(ticks, out.reserve(kTimestampTextLength));
  out.advance(kTimestampTextLength);
  out.put(kSegmentEnd);

  for (uint32_t i = 0; i < *sensor_count; ++i) {
    size_t names_bytes = 0;
    // Fast path: with the names matched byte for byte, the reads below cannot fail, so their
    // results go unchecked.
    if (memo.put_known_head(reader, i, out, names_bytes)) {
      (void)reader.bytes(names_bytes);
      const double value = *reader.f64();  // bytes_at saw the whole sensor
      (void)reader.len_bytes();            // the unit
      put_value(value, compressor, i, out, memo);
      continue;
    }
    // The memo checks the names for UTF-8 (or knows them valid already).
    const auto sensor_id = reader.len_bytes();
    if (!sensor_id) return false;
    const auto sensor_state = reader.len_bytes();
    if (!sensor_state) return false;
    const auto value = reader.f64();
    if (!value) return false;
    const auto unit = reader.len_bytes();
    if (!unit) return false;
    // A name that is not valid UTF-8 fails the record here; the caller discards everything written
    // so far.
    if (!memo.put_head(compressor, i, *sensor_id, *sensor_state, *unit, out)) return false;
    put_value(*value, compressor, i, out, memo);
  }

  const auto geohash = read_tail(reader);
  if (!geohash) return false;
  const auto url = read_tail(reader);
  if (!url) return false;
  const auto msg = read_tail(reader);
  if (!msg) return false;
  // Bytes left after the message tail make the record malformed.
  if (!reader.at_end()) return false;

  // Any present tail ends the pieces in text the heads do not describe, so the line no longer
  // shows its split.
  if (geohash->present || url->present || msg->present) memo.note_tail();
  if (geohash->present) {
    out.put(kGeohashMark);
    out.put(geohash->text);
    out.put(kSegmentEnd);
  }
  if (url->present) {
    std::string_view text = url->text;
    // Only a leading kUrlScheme is dropped; Base64url output uses letters, digits, '-' and '_', so
    // it cannot hold a separator.
    if (text.starts_with(kUrlScheme)) text.remove_prefix(kUrlScheme.size());
    out.put(kUrlMark);
    put_base64url(text, out);
    out.put(kSegmentEnd);
  }
  if (msg->present) {
    out.put(kMessageMark);
    // The message is the last part and gets no closing '|'.
    put_base64url(msg->text, out);
  }
  return true;
}

}  // namespace

Result<void, LineError> compress_fact_into(const Compressor &compressor,
                                           std::span<const uint8_t> record, std::string &out,
                                           LineMemo &memo) {
  const size_t start = out.size();
  ByteReader reader(record);
  MemoWriter writer(memo);
  bool ok;
  {
    // The appender lives only in this block, so it is done with out before out is checked or cut
    // back.
    TextAppender appender(out);
    ok = write_line(compressor, reader, appender, writer);
  }
  if (ok) return {};
  out.resize(start);
  // Heads learned from this record stay in the memo, but the offsets noted for the removed line
  // must not be used to split it.
  memo.written.shows_split = false;
  return failure(LineError::kMalformedRecord);
}

}  // namespace nucore
