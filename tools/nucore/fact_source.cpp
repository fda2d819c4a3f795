/*
 * Produces the demo's facts from one of two FactSource implementations: a seeded simulated fleet,
 * or a room-climate CSV held in memory. Both fill the caller's Fact through room_climate_fact, so
 * every fact carries the same four sensors in the same order. The simulation keeps each node's
 * readings as integers, in hundredths, thousandths, hundredths and tenths, and turns them into
 * doubles only when it builds a fact. For the CSV source, read_header must succeed before next is
 * called, because next uses the column positions and field count that read_header finds.
 * room_climate_csv returns a source only after its header has been accepted.
 */
#include "fact_source.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "cli.hpp"
#include "vocabulary.hpp"

namespace nucore::tool {
namespace {

// Sensor ids in the order of room_climate_fact's values array; kSensorUnits gives each one's unit
// at the same index.
constexpr std::array<const char *, 4> kSensorNames = {"Temp", "RelH", "L1", "L2"};
constexpr std::array<const char *, 4> kSensorUnits = {"Cel", "%RH", "nm", "nm"};

// Overwrites every field a previous fact may have set, so one Fact can be reused across calls. The
// optional fields are reset because neither source supplies them.
void room_climate_fact(Fact &fact, std::string_view node, double timestamp,
                       const std::array<double, 4> &values) {
  fact.device_id.assign(node);
  fact.device_state = "ON";
  fact.timestamp = timestamp;
  fact.sensors.resize(kSensorNames.size());
  for (size_t i = 0; i < kSensorNames.size(); ++i) {
    Sensor &s = fact.sensors[i];
    s.id = kSensorNames[i];
    s.state = "OK";
    s.value = values[i];
    s.unit = kSensorUnits[i];
  }
  fact.geohash.reset();
  fact.url.reset();
  fact.msg.reset();
  fact.src_aid.reset();
}

// One splitmix64 step: it advances the state by a fixed odd constant and mixes the result, so the
// same seed always gives the same fleet.
uint64_t splitmix64(uint64_t &state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Each node drifts slowly: a reading changes each sensor only now and
// then, as real room-climate readings do, so the fleet sends FULL, DIFF and
// HEART packets in a realistic mix. Readings keep the resolution of the
// recorded data (2, 3, 2 and 1 decimals).
class SimulatedFleet final : public FactSource {
 public:
  // A node count of 0 is raised to 1, so the modulo and division in next never divide by zero.
  // Starting readings vary with the node; node 0 starts at 20.00 to 20.49 Cel, 40.000 %RH, 180.00
  // nm and 500.0 nm.
  SimulatedFleet(uint32_t nodes, uint64_t facts, uint64_t seed)
      : total_(facts), rng_(seed), nodes_(std::max<uint32_t>(nodes, 1)) {
    for (uint32_t n = 0; n < nodes_; ++n) {
      readings_.push_back({2000 + 35 * (n % 7) + static_cast<int64_t>(splitmix64(rng_) % 50),
                           40000 + 321 * (n % 11), 18000 + 700 * (n % 5), 5000 + 90 * (n % 13)});
    }
  }

  bool next(Fact &fact) override {
    if (produced_ >= total_) return false;
    // Facts go round-robin over the nodes. With 3 nodes, fact 7 belongs to node 1 at step 2, so
    // its timestamp is the base plus 8000 + 53 ms.
    const uint32_t node = static_cast<uint32_t>(produced_ % nodes_);
    const uint64_t step = produced_ / nodes_;
    ++produced_;
    auto &r = readings_[node];
    // Temperature moves in 30% of readings by exactly 0.01 Cel, since a step of 1 always gives a
    // delta of 1. RelH moves in 40% of readings by up to 0.020 %RH, L1 in 15% by up to 20.00 nm,
    // and L2 in 15% by up to 20.0 nm.
    drift(r[0], 30, 1);
    drift(r[1], 40, 20);
    drift(r[2], 15, 2000);
    drift(r[3], 15, 200);
    const double timestamp = 1458031648545.0 + static_cast<double>(step) * 4000.0 + node * 53.0;
    // Device ids are numbered from 1, as the decimal text of node + 1.
    room_climate_fact(fact, std::to_string(node + 1), timestamp,
                      {static_cast<double>(r[0]) / 100.0, static_cast<double>(r[1]) / 1000.0,
                       static_cast<double>(r[2]) / 100.0, static_cast<double>(r[3]) / 10.0});
    return true;
  }
  uint64_t total() const override { return total_; }
  // Counts facts handed out so far, so after next it is the 1-based number of the fact just given.
  std::string where() const override { return "simulated reading " + grouped(produced_); }
  std::string description() const override { return "a simulated fleet"; }

 private:
  // With probability percent/100 the reading moves by up to step units.
  void drift(int64_t &reading, uint64_t percent, uint64_t step) {
    // A single draw decides everything: its value modulo 100 decides whether the reading moves,
    // the bits from 32 up decide how far, and bit 31 decides the direction. For example, a step of
    // 20 gives a delta of 1 to 20. step must not be 0. The clamp keeps readings from going
    // negative.
    const uint64_t draw = splitmix64(rng_);
    if (draw % 100 >= percent) return;
    const auto delta = static_cast<int64_t>((draw >> 32) % step) + 1;
    reading += (draw >> 31) & 1 ? delta : -delta;
    reading = std::max<int64_t>(reading, 0);
  }

  uint64_t total_;
  uint64_t produced_ = 0;
  uint64_t rng_;
  uint32_t nodes_;
  std::vector<std::array<int64_t, 4>> readings_;
};

// Splits at every comma with no quoting: "a,,b" gives three fields, and an empty line gives one
// empty field. The fields are views into line's storage.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t comma = line.find(',');
    fields.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

// The text after the last '/', or the whole path when it has no slash.
std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class RoomClimateCsv final : public FactSource {
 public:
  RoomClimateCsv(std::string path, std::string content)
      : name_(base_name(path)), content_(std::move(content)) {
    // Counts newline characters only, for progress: a last line without a newline is not counted,
    // and blank lines are.
    total_ = static_cast<uint64_t>(std::count(content_.begin(), content_.end(), '\n'));
    if (total_ > 0) --total_;  // the header
  }

  // Finds the columns in the header line; false with error() set.
  bool read_header() {
    std::string_view header;
    if (!next_line(header)) {
      error_ = name_ + ": the file is empty";
      return false;
    }
    // Columns may appear in any order, and find takes the first of any duplicate names. columns_
    // is the field count that every row must match.
    const auto names = split_fields(header);
    columns_ = names.size();
    static constexpr std::array<const char *, 6> kNeeded = {"AbsT", "NID", "Temp",
                                                            "RelH", "L1",  "L2"};
    for (size_t i = 0; i < kNeeded.size(); ++i) {
      const auto it = std::find(names.begin(), names.end(), std::string_view(kNeeded[i]));
      if (it == names.end()) {
        error_ = name_ + ": the header has no column " + kNeeded[i] +
                 " (expected measurement,EID,AbsT,RelT,NID,Temp,RelH,L1,L2,...)";
        return false;
      }
      // index_[i] is the position of kNeeded[i], so index_ follows the order AbsT, NID, Temp,
      // RelH, L1, L2.
      index_[i] = static_cast<size_t>(it - names.begin());
    }
    return true;
  }

  bool next(Fact &fact) override {
    std::string_view line;
    // Blank lines are skipped, including lines that held only "\r", because next_line strips it.
    do {
      if (!next_line(line)) return false;
    } while (line.empty());
    const auto fields = split_fields(line);
    if (fields.size() != columns_) {
      error_ = where() + ": " + std::to_string(fields.size()) + " fields, the header has " +
               std::to_string(columns_);
      return false;
    }
    // Only the six needed fields are parsed; the other columns may hold anything. from_chars must
    // consume the whole field, so "12.5x" or a leading space fails. NID must also be numeric,
    // although the fact keeps its text.
    std::array<double, 6> numbers{};
    for (size_t i = 0; i < numbers.size(); ++i) {
      const std::string_view text = fields[index_[i]];
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), numbers[i]);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        error_ = where() + ": not a number: \"" + std::string(text) + "\"";
        return false;
      }
    }
    // The device id is NID exactly as written, so "07" stays "07"; AbsT becomes the timestamp.
    room_climate_fact(fact, fields[index_[1]], numbers[0],
                      {numbers[2], numbers[3], numbers[4], numbers[5]});
    return true;
  }
  uint64_t total() const override { return total_; }
  std::string where() const override { return name_ + ":" + std::to_string(line_number_); }
  std::string description() const override { return name_; }

 private:
  bool next_line(std::string_view &line) {
    if (pos_ >= content_.size()) return false;
    // find gives npos for a last line without a newline, and min turns that into the end of the
    // content. pos_ may then pass size, which makes the next call return false.
    const size_t end = std::min(content_.find('\n', pos_), content_.size());
    line = std::string_view(content_).substr(pos_, end - pos_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos_ = end + 1;
    // Counts every line read, the header included, so where() names the file line of the last line
    // read.
    ++line_number_;
    return true;
  }

  std::string name_;
  std::string content_;
  size_t pos_ = 0;
  uint64_t line_number_ = 0;
  uint64_t total_ = 0;
  size_t columns_ = 0;
  std::array<size_t, 6> index_{};  // AbsT, NID, Temp, RelH, L1, L2
};

}  // namespace

std::unique_ptr<FactSource> simulated_fleet(uint32_t nodes, uint64_t facts, uint64_t seed) {
  return std::make_unique<SimulatedFleet>(nodes, facts, seed);
}

// On failure the source's error_ is copied out, because the caller never sees the source itself.
std::unique_ptr<FactSource> room_climate_csv(const std::string &path, std::string &error) {
  auto content = read_file(path, error);
  if (!content) return nullptr;
  auto source = std::make_unique<RoomClimateCsv>(path, std::move(*content));
  if (!source->read_header()) {
    error = source->error();
    return nullptr;
  }
  return source;
}

}  // namespace nucore::tool
