// The compressor vocabulary: unit and state codes, value scale, timestamp
// switch. Read from a JSON file
//   {"scale_exp":4,"ts_to_ms":false,"units":{"Cel":"C"},"states":{"OK":"o"}}
// (every member optional) and turned into the library's registry blob.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brenvolquist_nucore_records.h"

namespace nucore::tool {

class Vocabulary {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;  // name, code

  Vocabulary(uint32_t scale_exp, bool ts_to_ms, Pairs units, Pairs states);
  Vocabulary(const Vocabulary &other);
  Vocabulary &operator=(const Vocabulary &other);

  // The registry blob of bq_compressor_create_v1.
  [[nodiscard]] std::string registry_blob() const;

  // The text a compressor writes for a state name / a plain unit name: the
  // code of the name (ASCII letters compared without case), else the name.
  [[nodiscard]] std::string_view state_code(std::string_view name) const;
  [[nodiscard]] std::string_view unit_code(std::string_view name) const;

  // The text a receiver gives back for a state or unit text that travelled:
  // a code turns back into its name where exactly one name in effect has it
  // (units piece by piece, before the exponent digits); "Z" is the empty
  // unit; any other text stays as it is.
  [[nodiscard]] std::string state_name(std::string_view code) const;
  [[nodiscard]] std::string unit_name(std::string_view code) const;

  // The vocabulary as the records header sees it; valid while this lives.
  [[nodiscard]] const bq_vocabulary &c_view() const { return c_view_; }

  [[nodiscard]] uint32_t scale_exp() const { return scale_exp_; }
  [[nodiscard]] bool ts_to_ms() const { return ts_to_ms_; }
  [[nodiscard]] size_t longest_code() const { return longest_code_; }
  [[nodiscard]] const Pairs &units() const { return units_; }
  [[nodiscard]] const Pairs &states() const { return states_; }

 private:
  uint32_t scale_exp_;
  bool ts_to_ms_;
  Pairs units_;
  Pairs states_;
  size_t longest_code_ = 0;
  std::unordered_map<std::string, std::string> unit_by_name_, state_by_name_;  // folded names
  std::vector<bq_code_pair> c_units_, c_states_;
  bq_vocabulary c_view_{};
};

// Why a sender must not use the vocabulary (a scale the receiver does not
// restore, codes it cannot carry), naming the field; nullopt when it may.
[[nodiscard]] std::optional<std::string> sending_problem(const Vocabulary &vocabulary);

// Built in: scale_exp 4 (receivers divide values by 10^4), timestamps as
// given, one-character codes for common units and states.
[[nodiscard]] const Vocabulary &default_vocabulary();

// Reads a vocabulary file; nullopt with a reason in error.
[[nodiscard]] std::optional<Vocabulary> load_vocabulary(const std::string &path,
                                                        std::string &error);

// A vocabulary from a JSON text (the file's content).
[[nodiscard]] std::optional<Vocabulary> parse_vocabulary(std::string_view text, std::string &error);

// Whole file into a string; nullopt with the system's reason in error.
[[nodiscard]] std::optional<std::string> read_file(const std::string &path, std::string &error);

}  // namespace nucore::tool
