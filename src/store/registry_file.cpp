#include "store/registry_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "codec/base64.hpp"
#include "common/byte_reader.hpp"
#include "common/siphash.hpp"
#include "common/utf8.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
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

// ---- Files below the root ----

// The root is the caller's choice and is opened as named; the two
// directories below it and the file are opened without following a
// symbolic link, so a link planted below the root leads nowhere.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd &operator=(Fd &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Where a device's file lives: the aid zero-padded to ten digits gives the
// two directory names, its first four digits the directory's number.
struct DevicePlace {
  char outer[3] = {};
  char inner[3] = {};
  std::string file;  // "<aid>.json"
  uint32_t dir_number = 0;
};

DevicePlace device_place(uint32_t aid) {
  DevicePlace place;
  char padded[11];
  const std::string digits = std::to_string(aid);
  const size_t zeros = 10 - digits.size();
  std::fill(padded, padded + zeros, '0');
  std::copy(digits.begin(), digits.end(), padded + zeros);
  std::copy(padded, padded + 2, place.outer);
  std::copy(padded + 2, padded + 4, place.inner);
  place.file = digits + ".json";
  place.dir_number = aid / 1000000;
  return place;
}

void append_indent(std::string &out, size_t spaces) {
  out.append(spaces, ' ');
}

// mkdir -p with permission bits 0777 before the umask, for the root only.
void make_dirs(const std::string &dir) {
  if (dir.empty() || mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return;
  if (errno != ENOENT) return;
  const size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  make_dirs(dir.substr(0, slash));
  (void)mkdir(dir.c_str(), 0777);
}

Fd open_below(int parent, const char *name, bool create) {
  Fd dir(openat(parent, name, kDirFlags));
  if (!dir.ok() && create && errno == ENOENT) {
    if (mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return Fd();
    dir = Fd(openat(parent, name, kDirFlags));
  }
  return dir;
}

// The device's directory, created when asked; not ok when it is absent,
// or a symbolic link or other non-directory stands in its place.
Fd open_device_dir(std::string_view registry_root, const DevicePlace &place, bool create) {
  const std::string root(registry_root);
  Fd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.ok() && create && errno == ENOENT) {
    make_dirs(root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root);
    top = Fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!top.ok()) return Fd();
  const Fd outer = open_below(top.get(), place.outer, create);
  if (!outer.ok()) return Fd();
  return open_below(outer.get(), place.inner, create);
}

// Set once the kernel has answered that it cannot resolve a path without
// following links (openat2: an older kernel, or a filter); until then a
// device's directory or file is opened in one call.
std::atomic<bool> no_openat2{false};

[[nodiscard]] bool openat2_absent() {
  if (errno != ENOSYS && errno != EPERM) return false;
  no_openat2.store(true, std::memory_order_relaxed);
  return true;
}

// The device's directory for a save, created when absent: in one call when
// nothing on its path is a link, else directory by directory (the root may
// be a link or hold one; a link below it fails the open).
Fd open_save_dir(std::string_view registry_root, const DevicePlace &place) {
  if (!no_openat2.load(std::memory_order_relaxed)) {
    std::string path(registry_root);
    if (path.back() != '/') path.push_back('/');
    path.append(place.outer, 2);
    path.push_back('/');
    path.append(place.inner, 2);
    open_how how{};
    how.flags = static_cast<uint64_t>(kDirFlags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    (void)openat2_absent();
  }
  return open_device_dir(registry_root, place, true);
}

// The device's file for reading, opened without following a symbolic link
// below the root: in one call where the kernel resolves a path that way,
// else directory by directory.
Fd open_device_file(std::string_view registry_root, const DevicePlace &place) {
  constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (!no_openat2.load(std::memory_order_relaxed)) {
    const std::string root(registry_root);
    const Fd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.ok()) return Fd();
    std::string below(place.outer, 2);
    below += '/';
    below.append(place.inner, 2);
    below += '/';
    below += place.file;
    open_how how{};
    how.flags = static_cast<uint64_t>(kFileFlags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, top.get(), below.c_str(), &how, sizeof how);
    if (fd >= 0 || !openat2_absent()) return Fd(static_cast<int>(fd));
  }
  const Fd dir = open_device_dir(registry_root, place, false);
  if (!dir.ok()) return Fd();
  return Fd(openat(dir.get(), place.file.c_str(), kFileFlags));
}

FileStamp stamp_of(const struct stat &st) {
  constexpr int64_t kBillion = 1'000'000'000;
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size), st.st_ctim.tv_sec * kBillion + st.st_ctim.tv_nsec,
          st.st_mtim.tv_sec * kBillion + st.st_mtim.tv_nsec};
}

// What registry_load found.
struct ReadResult {
  bool found = false;  // a regular file is there; stamp is set
  FileStamp stamp;
  std::optional<std::string> text;  // nothing when larger than the cap or unreadable
};

// Reads the device's file unless its stamp is `skip`. Only a regular file
// is read: a FIFO in its place would block the open (under the context
// lock) and a device such as /dev/zero would never end. A file larger than
// kMaxRegistryFileBytes is not read at all.
ReadResult read_device_file(std::string_view registry_root, uint32_t aid, const FileStamp *skip) {
  ReadResult result;
  const DevicePlace place = device_place(aid);
  const Fd fd = open_device_file(registry_root, place);
  if (!fd.ok()) return result;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return result;
  result.found = true;
  result.stamp = stamp_of(st);
  if ((skip != nullptr && *skip == result.stamp) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxRegistryFileBytes)
    return result;
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return result;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxRegistryFileBytes) return result;  // grew while read
  }
  result.text = std::move(text);
  return result;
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

// What temporary names are made of: a key drawn once per process from the
// kernel's random source and used for nothing else, a count, and the
// process id, renewed in a forked child (which starts with its parent's key
// and count).
std::atomic<uint64_t> temp_name_pid{0};

void renew_temp_name_pid() {
  temp_name_pid.store(static_cast<uint64_t>(getpid()), std::memory_order_relaxed);
}

struct TempNameSource {
  SipKey key;
  std::atomic<uint64_t> count{0};
};

TempNameSource &temp_name_source() {
  static TempNameSource *const source = [] {
    auto *const made = new TempNameSource{sip_detail::draw_key()};
    renew_temp_name_pid();
    (void)pthread_atfork(nullptr, nullptr, renew_temp_name_pid);
    return made;
  }();
  return *source;
}

// Sixteen hex digits no other writer can foresee: the count and the process
// id under SipHash-2-4 with the secret key, without a system call.
std::string random_hex() {
  TempNameSource &source = temp_name_source();
  const uint64_t count = source.count.fetch_add(1, std::memory_order_relaxed);
  const uint64_t pid = temp_name_pid.load(std::memory_order_relaxed);
  uint8_t input[16];
  std::memcpy(input, &count, 8);
  std::memcpy(input + 8, &pid, 8);
  const uint64_t v = siphash24(source.key, input);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(16, '0');
  for (size_t i = 0; i < 16; ++i) hex[i] = kHex[(v >> (60 - 4 * i)) & 15];
  return hex;
}

// A temporary name: ".<aid>.json.<random>.tmp".
bool is_temp_name(std::string_view name) {
  if (name.size() < 12 || name.front() != '.' || !name.ends_with(".tmp")) return false;
  const size_t json = name.find(".json.");
  if (json == std::string_view::npos || json < 2) return false;
  const std::string_view aid = name.substr(1, json - 1);
  return std::all_of(aid.begin(), aid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True while name still names the file open as fd.
bool still_named(int dir, const char *name, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  return fstatat(dir, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &by_fd) == 0 &&
         same_file(by_name, by_fd);
}

// A writer holds an exclusive lock on its temporary file from its creation
// until it is renamed; a temporary file nobody holds is left from a save that
// was killed and is removed.
void remove_stale_temps(int dir) {
  const int listed = dup(dir);
  if (listed < 0) return;
  DIR *const d = fdopendir(listed);
  if (d == nullptr) {
    close(listed);
    return;
  }
  while (const dirent *e = readdir(d)) {
    if (!is_temp_name(e->d_name)) continue;
    const Fd fd(openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a save in progress
    if (still_named(dir, e->d_name, fd.get())) (void)unlinkat(dir, e->d_name, 0);
  }
  closedir(d);
}

// Writes bytes to a temporary file in the device's directory under a name
// no other writer can foresee (a new one when the name is taken), and
// renames it over the device's file.
void replace_file(int dir, const std::string &file, std::string_view bytes) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string temp = "." + file + "." + random_hex() + ".tmp";
    const Fd fd(
        openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.ok()) {
      if (errno == EEXIST) continue;
      return;
    }
    // Locked before anything is written. Where the file system has no such
    // locks the file is written unlocked.
    while (flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    // Written through a second descriptor, closed to learn of late write
    // errors while the first keeps the lock until the rename.
    const int writer = dup(fd.get());
    const bool written = writer >= 0 && write_all(writer, bytes);
    const bool closed = writer >= 0 && close(writer) == 0;
    if (written && closed) {
      if (renameat(dir, temp.c_str(), dir, file.c_str()) == 0) return;
      // A sweeper that took the file between its creation and the lock has
      // removed its only name (a sweeper removes nothing else, and no other
      // writer comes to the same name): start anew. In a directory taken
      // away, the next creation fails.
      if (errno == ENOENT) continue;
    }
    (void)unlinkat(dir, temp.c_str(), 0);
    return;
  }
}

// A root holding a NUL byte would name a different, truncated path.
bool usable_root(std::string_view registry_root) {
  return !registry_root.empty() && registry_root.find('\0') == std::string_view::npos;
}

void load_device(DeviceMap &devices, IntMap<uint32_t, FileStamp> *unusable, uint32_t aid,
                 std::string_view registry_root) {
  if (!usable_root(registry_root) || devices.contains(aid)) return;
  const FileStamp *skip = nullptr;
  if (unusable != nullptr)
    if (const auto known = unusable->find(aid); known != unusable->end()) skip = &known->second;
  const ReadResult read = read_device_file(registry_root, aid, skip);
  if (!read.found) return;
  if (skip != nullptr && *skip == read.stamp) return;  // the same unusable file
  auto record = read.text
                    ? registry_parse(*read.text)
                    : Result<DeviceTemplates, RegistryError>(failure(RegistryError::kMalformed));
  if (record) {
    if (unusable != nullptr) unusable->erase(aid);
    devices.emplace(aid, std::move(*record));
  } else if (unusable != nullptr) {
    unusable->insert_or_assign(aid, read.stamp);
  }
}

// The directory of the last device saved, kept open for the next save into
// the same one.
struct OpenDir {
  bool open = false;
  uint32_t dir_number = 0;
  Fd fd;
};

// Writes the device's file; sweeps the directory's stale temporary files
// first when sweep is set. A record whose file would exceed the cap
// replaces the old file by none, so no older state is read back.
void save_device(const DeviceMap &devices, uint32_t aid, std::string_view registry_root, bool sweep,
                 OpenDir &dir) {
  if (!usable_root(registry_root)) return;
  const auto found = devices.find(aid);
  if (found == devices.end()) return;
  const DevicePlace place = device_place(aid);
  if (!dir.open || dir.dir_number != place.dir_number) {
    dir.fd = open_save_dir(registry_root, place);
    dir.open = true;
    dir.dir_number = place.dir_number;
  }
  if (!dir.fd.ok()) return;
  if (sweep) remove_stale_temps(dir.fd.get());
  const std::string content = registry_serialize(aid, found->second);
  if (content.size() > kMaxRegistryFileBytes) {
    (void)unlinkat(dir.fd.get(), place.file.c_str(), 0);
    return;
  }
  replace_file(dir.fd.get(), place.file, content);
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

Result<DeviceTemplates, RegistryError> registry_parse(std::string_view text) {
  // The whole file is read before any template is taken, so a bad value
  // anywhere makes it unreadable.
  std::vector<TemplateDisk> templates;
  if (!read_disk(text, templates)) return failure(RegistryError::kMalformed);

  // For the same tid the later member wins: only the last member of each
  // tid counts.
  std::vector<std::optional<uint32_t>> tids(templates.size());
  IntMap<uint32_t, size_t> last_member;
  for (size_t i = 0; i < templates.size(); ++i) {
    tids[i] = parse_tid_name(templates[i].name);
    if (tids[i]) last_member.insert_or_assign(*tids[i], i);
  }
  if (last_member.empty()) return failure(RegistryError::kNoTemplate);
  std::vector<std::pair<uint32_t, size_t>> counted(last_member.begin(), last_member.end());
  std::sort(counted.begin(), counted.end());  // taken in ascending ids: each one appends

  DeviceTemplates record;
  // A template beyond the line limits makes the file unreadable.
  for (const auto &[tid, i] : counted)
    if (templates[i].sig.size() > kMaxLineBytes ||
        static_cast<size_t>(std::count(templates[i].sig.begin(), templates[i].sig.end(),
                                       kValuePlaceholder)) > 2 * kMaxLineSensors)
      return failure(RegistryError::kTemplateTooLarge);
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

std::string registry_temp_suffix_for_testing() {
  return random_hex();
}

void registry_load(DeviceMap &devices, uint32_t aid, std::string_view registry_root) {
  load_device(devices, nullptr, aid, registry_root);
}

void registry_load(FusionContext &ctx, uint32_t aid, std::string_view registry_root) {
  load_device(ctx.devices, &ctx.unusable_files, aid, registry_root);
}

void registry_save(const DeviceMap &devices, uint32_t aid, std::string_view registry_root) {
  OpenDir dir;
  save_device(devices, aid, registry_root, true, dir);
}

void registry_save(FusionContext &ctx, uint32_t aid, std::string_view registry_root) {
  registry_save_all(ctx, std::span<const uint32_t>(&aid, 1), registry_root);
}

void registry_save_all(FusionContext &ctx, std::span<const uint32_t> aids,
                       std::string_view registry_root) {
  if (!usable_root(registry_root)) return;
  OpenDir dir;
  for (const uint32_t aid : aids) {
    bool &swept = ctx.swept_dirs[device_place(aid).dir_number];
    save_device(ctx.devices, aid, registry_root, !swept, dir);
    swept = true;
  }
}

}  // namespace nucore
