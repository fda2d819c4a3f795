#include "fusion/registry_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

#include "codec/base64.hpp"
#include "codec/byte_reader.hpp"
#include "codec/utf8.hpp"
#include "fusion/json_reader.hpp"
#include "fusion/json_writer.hpp"
#include "line/decompose.hpp"

namespace nucore {
namespace {

// ---- Reading ----

// One member of "templates" as read, before it is taken.
struct TemplateDisk {
  std::string name;
  std::string sig;
  ValueList vals;            // the entries that decoded
  bool vals_listed = false;  // "last_vals_bin" held at least one entry
};

bool read_vals(JsonReader &r, TemplateDisk &t) {
  if (!r.begin_array()) return false;
  std::string scratch;
  for (;;) {
    const JsonStep s = r.next_element();
    if (s == JsonStep::kEnd) return true;
    if (s == JsonStep::kFail) return false;
    const auto text = r.read_string(scratch);
    if (!text) return false;
    t.vals_listed = true;
    // An entry that is not canonical Base64 is left out; later ones move up.
    if (auto bytes = base64_std_decode(*text)) t.vals.push_back(std::move(*bytes));
  }
}

bool read_sig(JsonReader &r, TemplateDisk &t) {
  std::string scratch;
  const auto sig = r.read_string(scratch);
  if (!sig) return false;
  t.sig.assign(*sig);
  return true;
}

bool read_template(JsonReader &r, TemplateDisk &t) {
  if (r.peek() == JsonKind::kArray) {
    if (!r.begin_array()) return false;
    if (r.next_element() != JsonStep::kItem || !read_sig(r, t)) return false;
    JsonStep s = r.next_element();
    if (s == JsonStep::kItem) {
      if (!read_vals(r, t)) return false;
      s = r.next_element();
    }
    return s == JsonStep::kEnd;
  }
  if (!r.begin_object()) return false;
  bool seen_sig = false;
  bool seen_vals = false;
  for (;;) {
    const JsonStep s = r.next_member();
    if (s == JsonStep::kEnd) return seen_sig;
    if (s == JsonStep::kFail) return false;
    const std::string_view name = r.member_name();
    if (name == "sig") {
      if (seen_sig || !read_sig(r, t)) return false;
      seen_sig = true;
    } else if (name == "last_vals_bin") {
      if (seen_vals || !read_vals(r, t)) return false;
      seen_vals = true;
    } else if (!r.skip_value()) {
      return false;
    }
  }
}

bool read_templates(JsonReader &r, std::vector<TemplateDisk> &out) {
  if (!r.begin_object()) return false;
  for (;;) {
    const JsonStep s = r.next_member();
    if (s == JsonStep::kEnd) return true;
    if (s == JsonStep::kFail) return false;
    TemplateDisk t;
    t.name.assign(r.member_name());
    if (!read_template(r, t)) return false;
    out.push_back(std::move(t));
  }
}

bool read_aid(JsonReader &r) {
  std::string scratch;
  return r.read_string(scratch).has_value();  // must be a string; its content is not used
}

// Reads the whole RegistryDisk record; the templates in file order.
bool read_disk(std::string_view text, std::vector<TemplateDisk> &out) {
  JsonReader r(text);
  if (r.peek() == JsonKind::kArray) {
    if (!r.begin_array()) return false;
    JsonStep s = r.next_element();
    if (s == JsonStep::kItem) {
      if (!read_aid(r)) return false;
      s = r.next_element();
      if (s == JsonStep::kItem) {
        if (!read_templates(r, out)) return false;
        s = r.next_element();
      }
    }
    return s == JsonStep::kEnd && r.finish();
  }
  if (!r.begin_object()) return false;
  bool seen_aid = false;
  bool seen_templates = false;
  for (;;) {
    const JsonStep s = r.next_member();
    if (s == JsonStep::kEnd) return r.finish();
    if (s == JsonStep::kFail) return false;
    const std::string_view name = r.member_name();
    if (name == "aid") {
      if (seen_aid || !read_aid(r)) return false;
      seen_aid = true;
    } else if (name == "templates") {
      if (seen_templates || !read_templates(r, out)) return false;
      seen_templates = true;
    } else if (!r.skip_value()) {
      return false;
    }
  }
}

// A template member name: an optional '+', then one or more ASCII digits
// (leading zeros allowed), at most 4294967295.
std::optional<uint32_t> parse_tid_name(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return v;
}

// ---- Writing ----

void append_indent(std::string &out, size_t spaces) {
  out.append(spaces, ' ');
}

// mkdir -p with permission bits 0777 before the umask.
void make_dirs(const std::string &dir) {
  if (dir.empty() || mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return;
  if (errno != ENOENT) return;
  const size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  make_dirs(dir.substr(0, slash));
  (void)mkdir(dir.c_str(), 0777);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::atomic<uint64_t> g_temp_counter{0};

// Writes bytes to a temporary file in path's directory, named uniquely for
// this writer (process id and a counter), and renames it over path.
void replace_file(const std::string &path, std::string_view bytes) {
  const size_t slash = path.find_last_of('/');
  std::string temp = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  temp.push_back('.');
  temp.append(path, slash == std::string::npos ? 0 : slash + 1);
  temp.push_back('.');
  temp.append(std::to_string(getpid()));
  temp.push_back('.');
  temp.append(std::to_string(g_temp_counter.fetch_add(1, std::memory_order_relaxed)));
  temp.append(".tmp");

  // The directories are made when the first file in them is written: a
  // rewrite goes straight to the open.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = open(temp.c_str(), kFlags, 0666);
  if (fd < 0 && errno == ENOENT && slash != std::string::npos) {
    make_dirs(path.substr(0, slash));
    fd = open(temp.c_str(), kFlags, 0666);
  }
  if (fd < 0) return;
  const bool written = write_all(fd, bytes);
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

std::optional<std::string> read_file(const std::string &path) {
  // Only a regular file is read: a FIFO in its place would block the open
  // (under the context lock) and a device such as /dev/zero would never end.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// A root holding a NUL byte would name a different, truncated path.
bool usable_root(std::string_view registry_root) {
  return !registry_root.empty() && registry_root.find('\0') == std::string_view::npos;
}

}  // namespace

std::string registry_path(std::string_view registry_root, uint32_t aid) {
  char padded[11];
  const std::string digits = std::to_string(aid);
  const size_t zeros = 10 - digits.size();
  std::fill(padded, padded + zeros, '0');
  std::copy(digits.begin(), digits.end(), padded + zeros);
  std::string path(registry_root);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(padded, 2);
  path.push_back('/');
  path.append(padded + 2, 2);
  path.push_back('/');
  path.append(digits);
  path.append(".json");
  return path;
}

std::optional<DeviceTemplates> registry_parse(std::string_view text) {
  // The whole file is read before any template is taken, so a bad value
  // anywhere makes it unreadable.
  std::vector<TemplateDisk> templates;
  if (!read_disk(text, templates)) return std::nullopt;

  // For the same tid the later member wins: only the last member of each
  // tid counts.
  std::vector<std::optional<uint32_t>> tids(templates.size());
  IntMap<uint32_t, size_t> last_member;
  for (size_t i = 0; i < templates.size(); ++i) {
    tids[i] = parse_tid_name(templates[i].name);
    if (tids[i]) last_member.insert_or_assign(*tids[i], i);
  }
  if (last_member.empty()) return std::nullopt;
  std::vector<std::pair<uint32_t, size_t>> counted(last_member.begin(), last_member.end());
  std::sort(counted.begin(), counted.end());  // taken in ascending ids: each one appends

  DeviceTemplates record;
  for (const auto &[tid, i] : counted) {
    TemplateDisk &t = templates[i];
    // A line without values has an empty value list, so a HEART against its
    // template still decodes after a reload.
    const bool no_values = !t.vals_listed && t.sig.find(kValuePlaceholder) == std::string::npos;
    Template &taken = record.set_sig(tid, std::move(t.sig));
    if (!t.vals.empty() || no_values) taken.vals = std::move(t.vals);
    record.next_tid = std::max(record.next_tid, tid_successor(tid));
  }
  // A signature names the id of its last member that counts, in file order:
  // never an id that a later member of the same name gave another signature
  // (a sender would encode the line under a template the receiver rebuilds
  // otherwise).
  for (size_t i = 0; i < templates.size(); ++i)
    if (tids[i] && last_member.at(*tids[i]) == i) record.name(*tids[i]);
  return record;
}

std::string registry_serialize(uint32_t aid, const DeviceTemplates &record) {
  const std::span<const Template> templates = record.all();  // ascending ids

  std::string out = "{\n  \"aid\": \"";
  out.append(std::to_string(aid));
  out.append("\",\n  \"templates\": ");
  if (templates.empty()) {
    out.append("{}\n}");
    return out;
  }
  out.append("{\n");
  for (size_t i = 0; i < templates.size(); ++i) {
    const uint32_t tid = templates[i].tid;
    const std::string &sig = templates[i].sig;
    append_indent(out, 4);
    out.push_back('"');
    out.append(std::to_string(tid));
    out.append("\": {\n");
    append_indent(out, 6);
    out.append("\"sig\": ");
    append_json_string(out, is_valid_utf8(sig) ? std::string_view(sig) : std::string_view());
    out.append(",\n");
    append_indent(out, 6);
    out.append("\"last_vals_bin\": ");
    const std::optional<StoredValues> &vals = templates[i].vals;
    if (!vals || vals->empty()) {
      out.append("[]\n");
    } else {
      out.append("[\n");
      for (size_t k = 0; k < (*vals).size(); ++k) {
        append_indent(out, 8);
        out.push_back('"');
        base64_std_append(as_bytes((*vals)[k]), out);
        out.push_back('"');
        if (k + 1 < (*vals).size()) out.push_back(',');
        out.push_back('\n');
      }
      append_indent(out, 6);
      out.append("]\n");
    }
    append_indent(out, 4);
    out.push_back('}');
    if (i + 1 < templates.size()) out.push_back(',');
    out.push_back('\n');
  }
  out.append("  }\n}");
  return out;
}

void registry_load(DeviceMap &devices, uint32_t aid, std::string_view registry_root) {
  if (!usable_root(registry_root) || devices.contains(aid)) return;
  const auto text = read_file(registry_path(registry_root, aid));
  if (!text) return;
  auto record = registry_parse(*text);
  if (record) devices.emplace(aid, std::move(*record));
}

void registry_save(const DeviceMap &devices, uint32_t aid, std::string_view registry_root) {
  if (!usable_root(registry_root)) return;
  const auto found = devices.find(aid);
  if (found == devices.end()) return;
  replace_file(registry_path(registry_root, aid), registry_serialize(aid, found->second));
}

}  // namespace nucore
