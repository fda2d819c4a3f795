// nucore receive over a message source: decode each message, write its
// fact, acknowledge it.
#pragma once

#include <string>
#include <string_view>

#include "fact.hpp"
#include "json.hpp"
#include "library.hpp"
#include "transport.hpp"
#include "vocabulary.hpp"

namespace nucore::tool {

// The library's flat fact in the JSON-lines form of nucore send.
[[nodiscard]] Fact fact_from_flat(const JsonValue &flat, const Vocabulary &vocabulary);

// A reader's explanation of an error answer of the library for packet.
[[nodiscard]] std::string explain(const JsonValue &answer, std::string_view packet);

// Receives until the source ends: writes one JSON line per fact to standard
// output (the library's flat fact, or with facts_vocabulary the form nucore
// send reads) and acknowledges a message only after its line is written and
// the library has saved the device's registry. Messages the receiver cannot
// decode are reported on standard error and acknowledged; with strict the
// first one ends the run unacknowledged. Messages that come again are
// recognised by the source itself when it tracks what was written, else by
// the ledger (kept in the file ledger_path when it is not
// empty) and skipped. Returns the exit status.
[[nodiscard]] int receive_messages(PacketSource &source, Receiver &receiver,
                                   const Vocabulary *facts_vocabulary, bool strict,
                                   const std::string &ledger_path);

}  // namespace nucore::tool
