// Scratch directories for tests, benchmarks and fuzz targets: made fresh
// under $TMPDIR (or /tmp when it is unset), so a machine's chosen temporary
// folder is honoured.
#pragma once

#include <string>
#include <string_view>

namespace nucore::testing_support {

// A new directory "<$TMPDIR>/<prefix>XXXXXX"; empty when none could be made.
[[nodiscard]] std::string make_temp_dir(std::string_view prefix);

// A directory made by make_temp_dir, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "nucore_test_");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  [[nodiscard]] const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace nucore::testing_support
