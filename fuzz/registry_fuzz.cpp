// Registry file loading on arbitrary file content: the bytes are written as
// <root>/00/00/77.json and loaded by registry_load into a fresh device map.
// A loaded record must be consistent (templates in ascending id order, each
// signature looked up under at most one id that holds it, next_tid one past
// the largest id and at least 24); saving it must write exactly its
// serialised form, and loading that file again must give the same record.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "json/json_reader.hpp"
#include "store/registry_file.hpp"

namespace {

constexpr uint32_t kAid = 77;

void check_consistent(const nucore::DeviceTemplates &rec) {
  FUZZ_CHECK(!rec.empty());
  uint32_t next = 24;
  std::optional<uint32_t> previous;
  for (const nucore::Template &t : rec.all()) {
    FUZZ_CHECK(!previous || *previous < t.tid);
    FUZZ_CHECK(rec.find(t.tid) == &t);
    previous = t.tid;
    next = std::max(next, nucore::tid_successor(t.tid));
  }
  FUZZ_CHECK(rec.next_tid == next);
  fuzz::check_lookups(rec);
}

// The signature of each template id.
std::map<uint32_t, std::string> signatures(const nucore::DeviceTemplates &rec) {
  std::map<uint32_t, std::string> out;
  for (const nucore::Template &t : rec.all()) out.emplace(t.tid, t.sig);
  return out;
}

// The signatures looked up under some id.
std::set<std::string> named(const nucore::DeviceTemplates &rec) {
  std::set<std::string> out;
  for (const nucore::Template &t : rec.all())
    if (t.named) out.insert(t.sig);
  return out;
}

// The stored values with an absent list and an empty one made alike for
// templates without placeholders: a file may list only undecodable values
// for such a template, which loads as no list, while the saved file lists
// none, which loads as the empty list.
std::map<uint32_t, nucore::ValueList> values(const nucore::DeviceTemplates &rec) {
  std::map<uint32_t, nucore::ValueList> out;
  for (const nucore::Template &t : rec.all()) {
    if (t.vals) {
      out.emplace(t.tid, t.vals->to_list());
    } else if (t.sig.find('\x01') == std::string::npos) {
      out.emplace(t.tid, nucore::ValueList{});
    }
  }
  return out;
}

std::string read_whole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const std::string root = fuzz::fresh_dir("reg");
  const std::string path = nucore::registry_path(root, kAid);
  FUZZ_CHECK(path == root + "/00/00/77.json");
  std::filesystem::create_directories(root + "/00/00");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  nucore::DeviceMap devices;
  nucore::registry_load(devices, kAid, root);
  // A file past the cap is not read at all.
  FUZZ_CHECK(devices.contains(kAid) ==
             (text.size() <= nucore::kMaxRegistryFileBytes && nucore::registry_parse(text).ok()));
  if (!devices.contains(kAid)) {
    FUZZ_CHECK(devices.empty());
    return 0;
  }
  FUZZ_CHECK(devices.size() == 1 && nucore::json_is_valid(text));
  const nucore::DeviceTemplates &rec = devices.at(kAid);
  check_consistent(rec);

  nucore::registry_save(devices, kAid, root);
  if (nucore::registry_serialize(kAid, rec).size() > nucore::kMaxRegistryFileBytes) {
    FUZZ_CHECK(!std::filesystem::exists(path));  // not written, the old file gone
    return 0;
  }
  const std::string saved = read_whole(path);
  FUZZ_CHECK(saved == nucore::registry_serialize(kAid, rec));
  FUZZ_CHECK(nucore::json_is_valid(saved));

  nucore::DeviceMap again;
  nucore::registry_load(again, kAid, root);
  FUZZ_CHECK(again.contains(kAid));
  const nucore::DeviceTemplates &back = again.at(kAid);
  check_consistent(back);
  FUZZ_CHECK(signatures(back) == signatures(rec));
  FUZZ_CHECK(values(back) == values(rec));
  FUZZ_CHECK(back.next_tid == rec.next_tid);
  // The same signatures are known; of two ids with one signature either may
  // be named (the file lists templates in id order).
  FUZZ_CHECK(named(back) == named(rec));
  FUZZ_CHECK(nucore::registry_serialize(kAid, back) == saved);
  // Saved once more, the file no longer changes.
  nucore::registry_save(again, kAid, root);
  FUZZ_CHECK(read_whole(path) == saved);

  // A device already held is never read over.
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << R"({"templates":{"99":{"sig":"x"}}})";
  }
  nucore::registry_load(again, kAid, root);
  FUZZ_CHECK(signatures(again.at(kAid)) == signatures(rec));
  return 0;
}
