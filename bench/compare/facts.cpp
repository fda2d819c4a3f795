/*
 * Provides the facts for the comparison, either read from a CSV file or generated. The CSV path
 * reads the header once, finds each needed column by exact name, then reads every row through
 * LineReader and split_commas; parse_number must consume the whole field, and a single bad row
 * aborts the whole load. The generator runs a seeded splitmix64 random walk for each node and
 * sensor, rounds each value to that sensor's decimals and keeps that text, so equal counts always
 * yield equal facts.
 */
#include "facts.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

namespace compare {
namespace {

// Splits on every comma, with no quoting. An empty line gives one empty field and "a,,b" gives
// three fields. The views point into line, so they are valid only while that text is unchanged.
std::vector<std::string_view> split_commas(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t comma = line.find(',');
    fields.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

template <typename Number>
bool parse_number(std::string_view text, Number &out) {
  // Fails unless the whole text is a number: "12x" and "" are both rejected.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

struct LineReader {
  std::unique_ptr<FILE, int (*)(FILE *)> file;
  std::string line;

  // Returns false only when EOF arrives with nothing read, so a last line without a newline is
  // still returned. A trailing CR is dropped, so CRLF files read the same as LF files.
  bool next() {
    line.clear();
    int c;
    while ((c = std::fgetc(file.get())) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return c != EOF || !line.empty();
  }
};

// splitmix64: a small deterministic generator for the synthetic readings.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // -1, 0 or +1; a step happens with probability p_step.
  int step(double p_step) {
    // The top 53 bits divided by 2^53 give u in [0, 1). A step therefore happens exactly when u <
    // p_step.
    const double u = static_cast<double>(next() >> 11) / 9007199254740992.0;
    if (u >= p_step) return 0;
    // A second draw picks the direction, each with about even odds.
    return (next() & 1) != 0 ? 1 : -1;
  }
};

std::string fixed_text(double v, int decimals) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // Fixed notation with exactly `decimals` places: 20.5 with 2 decimals gives "20.50".
  return std::string(buf, res.ptr);
}

}  // namespace

std::optional<std::vector<Fact>> load_csv(const std::string &path, std::string &error) {
  LineReader reader{{std::fopen(path.c_str(), "rb"), &std::fclose}, {}};
  if (!reader.file) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  if (!reader.next()) {
    error = "empty file";
    return std::nullopt;
  }
  const auto header = split_commas(reader.line);
  const auto column = [&](std::string_view name) -> std::optional<size_t> {
    for (size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return i;
    return std::nullopt;
  };
  const auto time_col = column("AbsT");
  const auto node_col = column("NID");
  // Sensor columns are checked first, so a file lacking both a sensor column and AbsT reports the
  // sensor.
  std::array<size_t, kSensorCount> sensor_cols{};
  for (size_t k = 0; k < kSensorCount; ++k) {
    const auto col = column(kSensors[k].id);
    if (!col) {
      error = "no column " + std::string(kSensors[k].id);
      return std::nullopt;
    }
    sensor_cols[k] = *col;
  }
  if (!time_col || !node_col) {
    error = "no column AbsT or NID";
    return std::nullopt;
  }

  std::vector<Fact> facts;
  size_t line_number = 1;
  while (reader.next()) {
    ++line_number;
    if (reader.line.empty()) continue;
    const auto fields = split_commas(reader.line);
    Fact fact;
    bool ok = fields.size() == header.size() && parse_number(fields[*time_col], fact.time_ms) &&
              parse_number(fields[*node_col], fact.node);
    for (size_t k = 0; ok && k < kSensorCount; ++k) {
      const std::string_view text = fields[sensor_cols[k]];
      ok = parse_number(text, fact.values[k]);
      // Keeps the text as written, e.g. "20.50", even though the value parses to 20.5.
      fact.texts[k] = text;
    }
    if (!ok) {
      error = "malformed row at line " + std::to_string(line_number);
      return std::nullopt;
    }
    facts.push_back(std::move(fact));
  }
  return facts;
}

std::vector<Fact> synthetic_facts(size_t count) {
  // Starting points and steps of the four sensors, with the decimals the
  // real nodes report.
  struct Drift {
    double start;
    double step;
    double p_step;
    int decimals;
  };
  constexpr std::array<Drift, kSensorCount> kDrift = {{{20.5, 0.01, 0.30, 2},
                                                       {42.0, 0.001, 0.85, 3},
                                                       {185.71, 0.01, 0.20, 2},
                                                       {490.0, 0.1, 0.60, 1}}};
  constexpr uint32_t kNodes = 4;
  Random random{0x5EED};
  // Each node starts 10 steps per node index above the base: node 2's Temp starts at 20.5 + 20 ×
  // 0.01 = 20.70.
  std::array<std::array<double, kSensorCount>, kNodes> level{};
  for (uint32_t n = 0; n < kNodes; ++n)
    for (size_t k = 0; k < kSensorCount; ++k)
      level[n][k] = kDrift[k].start + n * 10 * kDrift[k].step;

  std::vector<Fact> facts(count);
  uint64_t time_ms = 1458031648545;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t n = static_cast<uint32_t>(i % kNodes);
    Fact &fact = facts[i];
    fact.node = n + 1;
    // The clock is shared by all nodes and advances 900 to 1099 ms per fact.
    time_ms += 900 + random.next() % 200;
    fact.time_ms = time_ms;
    for (size_t k = 0; k < kSensorCount; ++k) {
      const Drift &d = kDrift[k];
      const double scale = std::pow(10.0, d.decimals);
      // level accumulates without rounding, and only the reported value is rounded. Repeated steps
      // therefore do not drift from rounding error.
      level[n][k] += random.step(d.p_step) * d.step;
      fact.values[k] = std::round(level[n][k] * scale) / scale;
      fact.texts[k] = fixed_text(fact.values[k], d.decimals);
    }
  }
  return facts;
}

}  // namespace compare
