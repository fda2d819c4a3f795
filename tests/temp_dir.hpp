// A fresh directory under /tmp for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace nucore::testing_support {

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/nucore_test_XXXXXX";
    const char *made = mkdtemp(name);
    path_ = made != nullptr ? made : "/tmp/nucore_test_fallback";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  [[nodiscard]] const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace nucore::testing_support
