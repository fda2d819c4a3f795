// A JSON string for request texts, written independently of the library's
// writer: the text between quotes, with '"' and '\' escaped and nothing else
// (the tests quote no control bytes).
#pragma once

#include <string>
#include <string_view>

namespace nucore {

inline std::string json_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace nucore
