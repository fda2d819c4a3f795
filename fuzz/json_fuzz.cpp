// The JSON reader behind every request and registry file, against simdjson
// as an independent reader: the same texts are valid JSON (nesting beyond
// 127 levels aside), and the run and decompress requests read from a text
// are the ones this harness reads from simdjson's document (members by name
// or by position, known members at most once, each of its type).
// Texts with numbers outside simdjson's range are left out: the library
// skips numbers of any size in members it does not know.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "request_fields.hpp"

#ifdef NUCORE_HAVE_SIMDJSON
#include <simdjson.h>

#include "json/json_reader.hpp"
#include "request/decompress_request.hpp"
#include "request/run_request.hpp"

namespace {

using simdjson::dom::element;

size_t depth(element e) {
  size_t below = 0;
  simdjson::dom::array array;
  simdjson::dom::object object;
  if (e.get_array().get(array) == simdjson::SUCCESS) {
    for (const element child : array) below = std::max(below, depth(child));
    return below + 1;
  }
  if (e.get_object().get(object) == simdjson::SUCCESS) {
    for (const auto field : object) below = std::max(below, depth(field.value));
    return below + 1;
  }
  return 0;
}

// A request member's value as the library must read it.
std::optional<uint64_t> as_u64(element e, uint64_t max) {
  uint64_t u = 0;
  int64_t i = 0;
  if (e.get_uint64().get(u) == simdjson::SUCCESS && u <= max) return u;
  if (e.get_int64().get(i) == simdjson::SUCCESS && i == 0) return 0;  // "-0"
  return std::nullopt;
}
std::optional<std::string> as_string(element e) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return std::string(s);
}
// A string, or "" for null; nothing for any other type.
std::optional<std::string> as_root(element e) {
  if (e.is_null()) return std::string();
  return as_string(e);
}

// Reads the members named in `names` (or the first elements, in that
// order, of an array); read(index, value) takes one and answers false for a
// value of the wrong type. Nothing when the text is no such request.
template <typename Read>
bool read_members(element doc, std::span<const std::string_view> names, size_t required,
                  Read read) {
  std::vector<bool> seen(names.size());
  simdjson::dom::array array;
  simdjson::dom::object object;
  if (doc.get_array().get(array) == simdjson::SUCCESS) {
    size_t i = 0;
    for (const element value : array) {
      if (i == names.size() || !read(i, value)) return false;
      seen[i++] = true;
    }
    return i >= required;
  }
  if (doc.get_object().get(object) != simdjson::SUCCESS) return false;
  for (const auto field : object) {
    const auto known = std::find(names.begin(), names.end(), field.key);
    if (known == names.end()) continue;
    const auto i = static_cast<size_t>(known - names.begin());
    if (seen[i] || !read(i, field.value)) return false;
    seen[i] = true;
  }
  return seen[required - 1];  // by name only the packet or the line is required
}

std::optional<nucore::testing_support::DecompressFields> decompress_request(element doc) {
  static constexpr std::string_view kNames[] = {"ctx_id", "packet_b64", "registry_root"};
  nucore::testing_support::DecompressFields req;
  const bool ok = read_members(doc, kNames, 2, [&](size_t i, element v) {
    if (i == 0) {
      const auto id = as_u64(v, UINT64_MAX);
      if (id) req.ctx_id = *id;
      return id.has_value();
    }
    auto s = i == 1 ? as_string(v) : as_root(v);
    if (s) (i == 1 ? req.packet_b64 : req.registry_root) = std::move(*s);
    return s.has_value();
  });
  if (!ok) return std::nullopt;
  return req;
}

std::optional<nucore::testing_support::RunFields> run_request(element doc) {
  static constexpr std::string_view kNames[] = {"ctx_id", "raw_input", "strategy", "src_aid",
                                                "registry_root"};
  nucore::testing_support::RunFields req;
  const bool ok = read_members(doc, kNames, 2, [&](size_t i, element v) {
    switch (i) {
      case 0: {
        const auto id = as_u64(v, UINT64_MAX);
        if (id) req.ctx_id = *id;
        return id.has_value();
      }
      case 3: {
        if (v.is_null()) return true;
        const auto aid = as_u64(v, UINT32_MAX);
        if (aid) req.src_aid = static_cast<uint32_t>(*aid);
        return aid.has_value();
      }
      default: {
        auto s = i == 4 ? as_root(v) : as_string(v);
        if (s) (i == 1 ? req.raw_input : i == 2 ? req.strategy : req.registry_root) = std::move(*s);
        return s.has_value();
      }
    }
  });
  if (!ok) return std::nullopt;
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  static simdjson::dom::parser parser;
  element doc;
  const auto error = parser.parse(text.data(), text.size()).get(doc);
  if (error == simdjson::NUMBER_ERROR || error == simdjson::DEPTH_ERROR ||
      error == simdjson::CAPACITY)
    return 0;
  const bool valid = nucore::json_is_valid(text);
  const auto run = nucore::testing_support::read_run_fields(text);
  const auto decompress = nucore::testing_support::read_decompress_fields(text);
  if (error != simdjson::SUCCESS || depth(doc) > nucore::kJsonMaxDepth) {
    FUZZ_CHECK(!valid && !run && !decompress);
    return 0;
  }
  FUZZ_CHECK(valid);

  const auto my_run = run_request(doc);
  FUZZ_CHECK(run.has_value() == my_run.has_value());
  if (run) {
    FUZZ_CHECK(run->ctx_id == my_run->ctx_id && run->raw_input == my_run->raw_input);
    FUZZ_CHECK(run->strategy == my_run->strategy && run->src_aid == my_run->src_aid);
    FUZZ_CHECK(run->registry_root == my_run->registry_root);
  }
  const auto my_decompress = decompress_request(doc);
  FUZZ_CHECK(decompress.has_value() == my_decompress.has_value());
  if (decompress) {
    FUZZ_CHECK(decompress->ctx_id == my_decompress->ctx_id);
    FUZZ_CHECK(decompress->packet_b64 == my_decompress->packet_b64);
    FUZZ_CHECK(decompress->registry_root == my_decompress->registry_root);
  }
  return 0;
}

#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) {
  return 0;
}
#endif
