// Running part of a test in a forked child (to change what a process may do,
// or to see what a fresh process does) and getting back the text it reports.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace nucore::testing_support {

// Runs body in a forked child and gives the text it returned, or nothing
// when the child could not be made, or did not exit normally with its
// whole text written.
[[nodiscard]] std::optional<std::string> child_output(const std::function<std::string()> &body);

}  // namespace nucore::testing_support
