// Whether a receiver's answer is the fact that was sent: the check of the
// demo and of the loss simulation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fact.hpp"
#include "vocabulary.hpp"

namespace nucore::tool {

// Why the library's JSON answer to a packet of device aid is not the fact
// that was sent; nullopt when it is. An error answer is a mismatch too.
[[nodiscard]] std::optional<std::string> answer_mismatch(std::string_view answer, const Fact &fact,
                                                         uint32_t aid,
                                                         const Vocabulary &vocabulary);

}  // namespace nucore::tool
