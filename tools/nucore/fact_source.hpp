// Where the demo's facts come from: a simulated fleet of room-climate nodes,
// or recorded readings in the room-climate CSV format
//   measurement,EID,AbsT,RelT,NID,Temp,RelH,L1,L2,Occ,Act,Door,Win
// Both give one fact per reading: device NID in state "ON" at AbsT
// (milliseconds), with the sensors Temp (Cel), RelH (%RH), L1 and L2 (nm),
// each in state "OK".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fact.hpp"

namespace nucore::tool {

class FactSource {
 public:
  virtual ~FactSource() = default;

  // The next fact; false at the end, or on bad input with error() set.
  [[nodiscard]] virtual bool next(Fact &fact) = 0;
  // How many facts to expect (for progress).
  [[nodiscard]] virtual uint64_t total() const = 0;
  // Where the last fact came from, for messages ("line 12 of a.csv").
  [[nodiscard]] virtual std::string where() const = 0;
  // What the facts are, for the report ("a simulated fleet of 16 nodes").
  [[nodiscard]] virtual std::string description() const = 0;

  [[nodiscard]] const std::string &error() const { return error_; }

 protected:
  std::string error_;
};

// nodes simulated nodes reporting every 4 s, facts readings in all.
[[nodiscard]] std::unique_ptr<FactSource> simulated_fleet(uint32_t nodes, uint64_t facts,
                                                          uint64_t seed);

// Readings of a room-climate CSV file; nullptr with a reason in error when the
// file cannot be read or its header lacks a column.
[[nodiscard]] std::unique_ptr<FactSource> room_climate_csv(const std::string &path,
                                                           std::string &error);

}  // namespace nucore::tool
