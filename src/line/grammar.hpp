// The compact line, character by character:
//   [address ";"] device_id "." state "." ts_text "|"
//   then per sensor   sensor_id ">" state "." unit ":" value "|"
//   then the tails    "&" geohash "|"   "#" url "|"   "@" msg
// A template signature is the line without its address, with "{TS}" for
// ts_text and one 0x01 byte for each value (a sensor segment carries two:
// its state and unit, and its number).
#pragma once

#include <cstddef>
#include <string_view>

#include "brenvolquist_nucore.h"

namespace nucore {

inline constexpr char kAddressEnd = ';';   // ends the address prefix
inline constexpr char kFieldDot = '.';     // between the head's fields, state and unit
inline constexpr char kSegmentEnd = '|';   // ends the head and every segment
inline constexpr char kSensorMark = '>';   // between a sensor's id and its state
inline constexpr char kValueMark = ':';    // before a sensor's number
inline constexpr char kGeohashMark = '&';  // starts the geohash tail
inline constexpr char kUrlMark = '#';      // starts the url tail
inline constexpr char kMessageMark = '@';  // starts the message, the last tail

// The url tail carries the address without this scheme.
inline constexpr std::string_view kUrlScheme = "https://";

inline constexpr char kValuePlaceholder = '\x01';
inline constexpr std::string_view kTsPlaceholder = "{TS}";
// A sensor segment's part of a signature after its '>'.
inline constexpr char kSensorSlots[3] = {kValuePlaceholder, kValueMark, kValuePlaceholder};

// The largest line taken, address prefix included, and the most sensor
// segments in one: a real fact is a few hundred bytes with a handful of
// sensors. A longer line, or one with more segments, is refused whole
// wherever it comes from (sent, received in a FULL, rebuilt from a
// template, read from a registry file).
inline constexpr size_t kMaxLineBytes = BQ_MAX_LINE_BYTES;
inline constexpr size_t kMaxLineSensors = BQ_MAX_LINE_SENSORS;

}  // namespace nucore
