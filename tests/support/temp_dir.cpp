/*
 * Builds a mkdtemp pattern under $TMPDIR, or under /tmp when it is unset or empty. TempDir owns
 * the resulting path and removes its whole tree on destruction, unless no directory was made.
 */
#include "temp_dir.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace nucore::testing_support {

std::string make_temp_dir(std::string_view prefix) {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += '/';
  pattern += prefix;
  pattern += "XXXXXX";
  // mkdtemp rewrites the X's in place, so it needs a writable copy ending in NUL.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const char *made = mkdtemp(name.data());
  return made != nullptr ? std::string(made) : std::string();
}

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace nucore::testing_support
