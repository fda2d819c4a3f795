// The facts the comparison feeds to every encoder: readings of room-climate
// nodes, one per row, each with four sensors. They come from a CSV file of the
// room-climate layout (columns AbsT, NID, Temp, RelH, L1, L2 by name) or, with
// no file, from a built-in generator of similar readings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace compare {

struct SensorColumn {
  std::string_view id;    // sensor id in the fact, and the CSV column
  std::string_view unit;  // unit written in the fact
};

inline constexpr size_t kSensorCount = 4;
inline constexpr std::array<SensorColumn, kSensorCount> kSensors = {
    {{"Temp", "Cel"}, {"RelH", "%RH"}, {"L1", "nm"}, {"L2", "nm"}}};
inline constexpr std::string_view kDeviceState = "ON";
inline constexpr std::string_view kSensorState = "OK";

struct Fact {
  uint32_t node = 0;     // device id (NID), also the device address
  uint64_t time_ms = 0;  // AbsT
  std::array<double, kSensorCount> values{};
  std::array<std::string, kSensorCount> texts;  // the values as written in the source
};

// The rows of a CSV file with a header line; nothing (and a reason in error)
// when the file cannot be read or lacks a needed column or a row is malformed.
[[nodiscard]] std::optional<std::vector<Fact>> load_csv(const std::string &path,
                                                        std::string &error);

// count facts of four nodes reporting in turn, values drifting slowly as room
// climate does. Deterministic.
[[nodiscard]] std::vector<Fact> synthetic_facts(size_t count);

}  // namespace compare
