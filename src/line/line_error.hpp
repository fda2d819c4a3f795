// Why a compact line could not be written or split.
#pragma once

namespace nucore {

enum class LineError {
  kMalformedRecord,  // a FactRecord that does not read as one (or holds invalid UTF-8)
  kTooLong,          // more than kMaxLineBytes
  kTooManySensors,   // more than kMaxLineSensors sensor segments
  kNoHead,           // no '|' after the address prefix
  kNoTimestamp,      // no '.' before the first '|'
};

}  // namespace nucore
