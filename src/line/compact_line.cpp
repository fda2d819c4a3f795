#include "line/compact_line.hpp"
#include "line/timestamp_text.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/same_bytes.hpp"
#include "common/text_appender.hpp"
#include "common/utf8.hpp"
#include "compress/scaled_value.hpp"
#include "compress/unit_text.hpp"

namespace nucore {
namespace {

constexpr uint32_t kAbsentText = 0xFFFFFFFFu;
constexpr std::string_view kStrippedScheme = "https://";

// An OptLenString: nothing when malformed; a tail that says whether the text
// was present otherwise.
struct Tail {
  bool present;
  std::string_view text;
};

std::optional<Tail> read_tail(ByteReader &reader) {
  const auto length = reader.u32();
  if (!length) return std::nullopt;
  if (*length == kAbsentText) return Tail{false, {}};
  const auto text = reader.bytes(*length);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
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
  out += '>';
  out += state_code(compressor, state);
  out += '.';
  append_unit(compressor, unit, out);
  out += ':';
}

// Within one line: a sensor whose state or unit equals the previous
// sensor's takes the code or unit text already worked out.
class CallMemo {
 public:
  void put_device_state(const Compressor &compressor, std::string_view name, TextAppender &out) {
    out.put(state_code(compressor, name));
  }
  // The names come unchecked: false when one is not valid UTF-8. A name
  // equal to the previous sensor's or to a registry spelling is known to be
  // valid; the others are checked here.
  [[nodiscard]] bool put_head(const Compressor &compressor, size_t, std::string_view sensor_id,
                              std::string_view state, std::string_view unit, TextAppender &out) {
    if (!is_valid_utf8(sensor_id)) return false;
    if (!has_state_ || !same_bytes(state, state_name_)) {
      if (const std::string *known = known_text(compressor.known_states, state)) {
        state_code_ = *known;
      } else {
        if (!is_valid_utf8(state)) return false;
        state_code_ = lookup_code(compressor.state_codes, state);
      }
      state_name_ = state;  // views into the record or the compressor
      has_state_ = true;
    }
    std::string_view unit_text;
    if (const std::string *known = known_text(compressor.known_units, unit)) {
      unit_text = *known;
    } else {
      if (!has_unit_ || !same_bytes(unit, unit_name_)) {
        if (!is_valid_utf8(unit)) return false;
        unit_text_.clear();
        append_unit_text(compressor, unit, unit_text_);
        unit_name_ = unit;
        has_unit_ = true;
      }
      unit_text = unit_text_;
    }
    out.put(sensor_id);
    out.put('>');
    out.put(state_code_);
    out.put('.');
    out.put(unit_text);
    out.put(':');
    return true;
  }
  [[nodiscard]] bool put_known_head(const ByteReader &, size_t, TextAppender &, size_t &) {
    return false;
  }
  void note_line_start(size_t) {}
  void note_value(size_t, size_t, size_t) {}
  void note_tail() {}

 private:
  std::string_view state_name_;
  std::string_view state_code_;
  std::string_view unit_name_;
  std::string unit_text_;
  bool has_state_ = false;
  bool has_unit_ = false;
};

// Across the lines of a batch, through the caller's LineMemo. Names equal to
// the remembered ones are already known to be valid UTF-8.
class BatchMemo {
 public:
  // With track false the parts of the line are not noted (no decompose).
  BatchMemo(LineMemo &memo, bool track) : memo_(memo), track_(track) { memo_.written.clear(); }

  void put_device_state(const Compressor &compressor, std::string_view name, TextAppender &out) {
    if (!memo_.device_state_set || !same_bytes(name, memo_.device_state)) {
      memo_.device_state.assign(name);
      memo_.device_state_code.assign(state_code(compressor, name));
      memo_.device_state_set = true;
    }
    out.put(memo_.device_state_code);
  }

  [[nodiscard]] bool put_head(const Compressor &compressor, size_t position,
                              std::string_view sensor_id, std::string_view state,
                              std::string_view unit, TextAppender &out) {
    if (position >= LineMemo::kPositions ||
        sensor_id.size() + state.size() + unit.size() > LineMemo::kMaxNames) {
      if (!is_valid_utf8(sensor_id) || !is_valid_utf8(state) || !is_valid_utf8(unit)) return false;
      scratch_.clear();
      write_head(compressor, sensor_id, state, unit, scratch_);
      out.put(scratch_);
      decomposable_ = false;
      return true;
    }
    if (memo_.heads.size() <= position) memo_.heads.resize(position + 1);
    LineMemo::Head &known = memo_.heads[position];
    if (!known.set || !same_bytes(sensor_id, known.sensor_id) || !same_bytes(state, known.state) ||
        !same_bytes(unit, known.unit)) {
      if (!is_valid_utf8(sensor_id) || !is_valid_utf8(state) || !is_valid_utf8(unit)) return false;
      learn(compressor, known, sensor_id, state, unit);
    }
    out.put(known.text);
    if (!known.splits) decomposable_ = false;
    head_ = position;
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
    if (!known.set || !reader.bytes_at(0, known.record_names) ||
        !reader.bytes_at(known.record_names.size() + 8, known.record_unit))
      return false;
    out.put(known.text);
    if (!known.splits) decomposable_ = false;
    head_ = position;
    names_bytes = known.record_names.size();
    return true;
  }

  void note_line_start(size_t at) { line_start_ = at; }
  void note_value(size_t, size_t at, size_t size) {
    if (track_) memo_.written.push_back({head_, at, size});
  }
  void note_tail() { decomposable_ = false; }

  // The decomposition of the line written at line_start of out (the line
  // without its address prefix), when its parts show it.
  [[nodiscard]] bool decompose(std::string_view out, std::string_view device_id,
                               DecomposedView &d) const {
    if (!decomposable_ || device_id.find('|') != std::string_view::npos ||
        memo_.device_state_code.find('|') != std::string_view::npos)
      return false;
    d.sig.clear();
    d.vals.clear();
    const size_t ts_at = line_start_ + device_id.size() + 1 + memo_.device_state_code.size() + 1;
    d.ts_text = out.substr(ts_at, kTsTextLength);
    TextAppender sig(d.sig);
    sig.put(device_id);
    sig.put('.');
    sig.put(memo_.device_state_code);
    sig.put(".{TS}|");
    bool first = true;
    for (const LineMemo::Written &w : memo_.written) {
      const LineMemo::Head &head = memo_.heads[w.head];
      if (!first) sig.put('|');
      first = false;
      sig.put(head.sig_piece);
      d.vals.push_back(head.first_value);
      d.vals.push_back(out.substr(w.value_start, w.value_size));
    }
    sig.put('|');
    return true;
  }

 private:
  static void learn(const Compressor &compressor, LineMemo::Head &known, std::string_view sensor_id,
                    std::string_view state, std::string_view unit) {
    known.sensor_id.assign(sensor_id);
    known.state.assign(state);
    known.unit.assign(unit);
    known.record_names.clear();
    put_u32(known.record_names, static_cast<uint32_t>(sensor_id.size()));
    known.record_names.append(sensor_id);
    put_u32(known.record_names, static_cast<uint32_t>(state.size()));
    known.record_names.append(state);
    known.record_unit.clear();
    put_u32(known.record_unit, static_cast<uint32_t>(unit.size()));
    known.record_unit.append(unit);
    known.text.clear();
    write_head(compressor, sensor_id, state, unit, known.text);
    const std::string_view text = known.text;
    // The text always holds the '>' after the sensor id and ends in ':'.
    const size_t gt = text.find('>');
    known.splits = text.find('|') == std::string_view::npos;
    known.sig_piece.assign(text.substr(0, gt + 1));
    known.sig_piece.push_back(kValuePlaceholder);
    known.sig_piece.push_back(':');
    known.sig_piece.push_back(kValuePlaceholder);
    known.first_value.assign(text.substr(gt + 1, text.size() - gt - 2));
    known.set = true;
  }

  LineMemo &memo_;
  bool track_;
  std::string scratch_;
  size_t head_ = 0;
  size_t line_start_ = 0;
  bool decomposable_ = true;
};

void put_base64url(std::string_view text, TextAppender &out) {
  base64_url_append(as_bytes(text), out.flushed());
}

// A sensor's value text and the '|' after it.
template <typename Memo>
void put_value(double value, const Compressor &compressor, size_t position, TextAppender &out,
               Memo &memo) {
  const int64_t scaled = scaled_integer(value, compressor.scale, true);
  const size_t value_at = out.size();
  const size_t value_size = base62_write(scaled, out.reserve(kBase62MaxText));
  out.advance(value_size);
  memo.note_value(position, value_at, value_size);
  out.put('|');
}

// Parses and writes in one pass; the caller rolls out back on failure.
template <typename Memo>
bool write_line(const Compressor &compressor, ByteReader &reader, TextAppender &out, Memo &memo) {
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

  memo.note_line_start(out.size());
  out.put(*device_id);
  out.put('.');
  memo.put_device_state(compressor, *device_state, out);
  out.put('.');
  write_timestamp_text(timestamp_ticks(*timestamp, compressor.ts_to_ms),
                       out.reserve(kTsTextLength));
  out.advance(kTsTextLength);
  out.put('|');

  for (uint32_t i = 0; i < *sensor_count; ++i) {
    size_t names_bytes = 0;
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
    if (!memo.put_head(compressor, i, *sensor_id, *sensor_state, *unit, out)) return false;
    put_value(*value, compressor, i, out, memo);
  }

  const auto geohash = read_tail(reader);
  if (!geohash) return false;
  const auto url = read_tail(reader);
  if (!url) return false;
  const auto msg = read_tail(reader);
  if (!msg) return false;
  if (!reader.at_end()) return false;

  if (geohash->present || url->present || msg->present) memo.note_tail();
  if (geohash->present) {
    out.put('&');
    out.put(geohash->text);
    out.put('|');
  }
  if (url->present) {
    std::string_view text = url->text;
    if (text.starts_with(kStrippedScheme)) text.remove_prefix(kStrippedScheme.size());
    out.put('#');
    put_base64url(text, out);
    out.put('|');
  }
  if (msg->present) {
    out.put('@');
    put_base64url(msg->text, out);
  }
  return true;
}

template <typename Memo>
bool compress_with(const Compressor &compressor, std::span<const uint8_t> record, std::string &out,
                   Memo &memo) {
  const size_t start = out.size();
  ByteReader reader(record);
  bool ok;
  {
    TextAppender appender(out);
    ok = write_line(compressor, reader, appender, memo);
  }
  if (!ok) out.resize(start);
  return ok;
}

}  // namespace

void append_ts_text(double timestamp, bool ts_to_ms, std::string &out) {
  char text[kTsTextLength];
  write_timestamp_text(timestamp_ticks(timestamp, ts_to_ms), text);
  out.append(text, kTsTextLength);
}

bool compress_fact_into(const Compressor &compressor, std::span<const uint8_t> record,
                        std::string &out) {
  CallMemo memo;
  return compress_with(compressor, record, out, memo);
}

bool compress_fact_into(const Compressor &compressor, std::span<const uint8_t> record,
                        std::string &out, LineMemo &memo) {
  BatchMemo batch(memo, false);
  return compress_with(compressor, record, out, batch);
}

bool compress_fact_into(const Compressor &compressor, std::span<const uint8_t> record,
                        std::string &out, LineMemo &memo, DecomposedView &decomposed, bool &known) {
  known = false;
  BatchMemo batch(memo, true);
  if (!compress_with(compressor, record, out, batch)) return false;
  // The device id is the record's first text, already found valid.
  ByteReader reader(record);
  const auto device_id = reader.len_bytes();
  known = batch.decompose(out, *device_id, decomposed);
  return true;
}

std::optional<std::string> compress_fact(const Compressor &compressor,
                                         std::span<const uint8_t> record) {
  std::string line;
  if (!compress_fact_into(compressor, record, line)) return std::nullopt;
  return line;
}

}  // namespace nucore
