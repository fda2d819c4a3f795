// The library's one hash map type: std::unordered_map keyed per process with
// SipHash-1-3. String-keyed maps are transparent, so a lookup by
// std::string_view builds no string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "common/siphash.hpp"

namespace nucore {

struct SipHasher {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    return static_cast<size_t>(
        siphash13(process_hash_key(), {reinterpret_cast<const uint8_t *>(s.data()), s.size()}));
  }
  size_t operator()(const std::string &s) const noexcept { return (*this)(std::string_view(s)); }
  // The hash of the eight little-endian bytes of the value.
  template <typename Int>
  requires std::is_integral_v<Int> size_t operator()(Int v) const noexcept {
    return static_cast<size_t>(siphash13_u64(process_hash_key(), static_cast<uint64_t>(v)));
  }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, SipHasher, std::equal_to<>>;

template <typename Key, typename Value>
using IntMap = std::unordered_map<Key, Value, SipHasher>;

}  // namespace nucore
