// SIGINT and SIGTERM as a request to stop between two library calls.
//
// A sending or receiving call saves the device's registry file before the
// tool writes the packet or fact it produced. Ended in between, the tool
// would leave a registry root ahead of its output, and a restart from the
// next input line would send or decode against state its peer never saw.
// So a command catches the two signals, finishes the call in progress,
// writes and flushes its output, and then exits with 128 + the signal number.
#pragma once

namespace nucore::tool {

// Catches SIGINT and SIGTERM from now on (restarting interrupted reads and
// writes); safe to call more than once.
void catch_stop_signals();

// The signal that asked to stop, or 0.
[[nodiscard]] int stop_signal();

// A descriptor that becomes readable once a stop signal arrived, for a
// reader waiting for input; -1 before catch_stop_signals.
[[nodiscard]] int stop_descriptor();

// 130 after SIGINT, 143 after SIGTERM; status when no signal came.
[[nodiscard]] int stop_status(int status);

}  // namespace nucore::tool
