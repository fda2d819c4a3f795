// Views of a list of owned values, as the library's encoder takes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nucore::testing_support {

inline std::vector<std::string_view> value_views(const std::vector<std::string> &values) {
  return {values.begin(), values.end()};
}

}  // namespace nucore::testing_support
