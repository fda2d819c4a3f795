/*
 * Prepares a registry root directory and keeps a sender's refresh positions in it.
 * prepare_registry_root creates the directory and checks it is writable with a throwaway probe
 * file. It then claims the root for one role through a marker file created with O_EXCL, so a
 * sender and a receiver cannot share a root. The refresh-position functions move a RefreshPolicy's
 * per-device positions through a text file of "aid packets ms" lines, saved through a temporary
 * file that is renamed into place. Failures come back as message strings, and nullopt means
 * success.
 */
#include "registry_root.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace nucore::tool {
namespace {

// Adds a '/' only when root does not already end in one.
std::string in_root(const std::string &root, std::string_view name) {
  std::string path = root;
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

// The whole file; nullopt with errno set when it cannot be read.
std::optional<std::string> read_small_file(const std::string &path) {
  // Reads to end of file, retrying reads interrupted by a signal.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved across close so the caller's errno checks see the read failure.
      const int saved = errno;
      close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Writes text to a new file at path (O_EXCL); the errno of the failure or 0.
int write_new_file(const std::string &path, std::string_view text) {
  // O_EXCL makes this fail with EEXIST when the path exists, which prepare_registry_root uses to
  // notice a marker written by another process.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is reported as EIO, and the partial file is removed.
    if (n <= 0) {
      const int saved = n < 0 ? errno : EIO;
      close(fd);
      unlink(path.c_str());
      return saved;
    }
    done += static_cast<size_t>(n);
  }
  // A failing close also counts as a failed write and removes the file.
  if (close(fd) != 0) {
    const int saved = errno;
    unlink(path.c_str());
    return saved;
  }
  return 0;
}

// Text made only of spaces, tabs and line breaks gives an empty string.
std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last + 1 - first));
}

}  // namespace

std::string_view role_name(RegistryRole role) {
  return role == RegistryRole::kSender ? "sender" : "receiver";
}

// Returns nullopt when the root is ready for role, or else a message that starts with the root's
// name.
std::optional<std::string> prepare_registry_root(const std::string &root, RegistryRole role) {
  const std::string where = "registry root " + root + ": ";
  if (root.empty()) return where + "the name is empty";
  std::error_code error;
  // The error code is used only in the message; is_directory decides, so an existing directory
  // passes.
  std::filesystem::create_directories(root, error);
  if (!std::filesystem::is_directory(root)) {
    return where + "cannot create it as a directory" +
           (error ? ": " + error.message() : std::string());
  }
  // A file of our own proves that the registry files can be written there.
  const std::string probe = in_root(root, ".nucore-probe-" + std::to_string(getpid()));
  // The pid in the probe name keeps processes preparing the same root from colliding.
  if (const int failure = write_new_file(probe, ""); failure != 0) {
    return where + "cannot write in it: " + std::strerror(failure);
  }
  unlink(probe.c_str());

  const std::string marker = in_root(root, kRoleFileName);
  const std::string mine(role_name(role));
  // Two rounds: if the marker is missing and creating it fails with EEXIST, another process wrote
  // it, and the second round reads it. If both rounds fail, the closing message is returned.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (const auto text = read_small_file(marker)) {
      // Surrounding white space is ignored, so "receiver\n" matches.
      const std::string found = trimmed(*text);
      if (found == mine) return std::nullopt;
      const std::string other(role_name(role == RegistryRole::kSender ? RegistryRole::kReceiver
                                                                      : RegistryRole::kSender));
      if (found == other) {
        return where + "it holds a " + other + "'s state (" + std::string(kRoleFileName) +
               " says \"" + other + "\"); a " + mine + " needs a registry root of its own";
      }
      return where + "its " + std::string(kRoleFileName) + " file names no role (\"" + found +
             "\"; expected \"sender\" or \"receiver\")";
    }
    // read_small_file leaves errno set on failure; only a missing marker leads to creating one.
    if (errno != ENOENT) {
      return where + "cannot read its " + std::string(kRoleFileName) + ": " + std::strerror(errno);
    }
    const int failure = write_new_file(marker, mine + "\n");
    if (failure == 0) return std::nullopt;
    // Another process marked the root in the meantime: read what it wrote.
    if (failure != EEXIST) {
      return where + "cannot write its " + std::string(kRoleFileName) + ": " +
             std::strerror(failure);
    }
  }
  return where + "its " + std::string(kRoleFileName) + " file cannot be read";
}

// Blank lines and lines of spaces are skipped but still counted, so error numbers match the file's
// lines. Each other line needs exactly three numbers separated by spaces, such as "7 3 120000".
std::optional<std::vector<RefreshPosition>> parse_refresh_positions(std::string_view text,
                                                                    std::string &error) {
  std::vector<RefreshPosition> positions;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t stop = text.find('\n');
    std::string_view line = text.substr(0, stop);
    text.remove_prefix(stop == std::string_view::npos ? text.size() : stop + 1);
    const char *p = line.data();
    const char *end = p + line.size();
    auto spaces = [&] {
      while (p < end && *p == ' ') ++p;
    };
    spaces();
    if (p == end) continue;
    RefreshPosition position;
    bool ok = true;
    auto field = [&](auto &value) {
      spaces();
      const auto [next, ec] = std::from_chars(p, end, value);
      // A field fails when from_chars fails (a bad digit, or a value out of range for the field's
      // type) or is followed by anything but a space or the line's end; once ok is false it stays
      // false.
      ok = ok && ec == std::errc() && next != p && (next == end || *next == ' ');
      p = next;
    };
    field(position.aid);
    field(position.state.packets_since_full);
    field(position.state.last_full_ms);
    spaces();
    if (!ok || p != end) {
      // The message holds only the line number; load_refresh_positions adds the path in front.
      error = std::to_string(number) + ": not \"aid packets ms\"";
      return std::nullopt;
    }
    positions.push_back(position);
  }
  return positions;
}

std::optional<std::string> load_refresh_positions(const std::string &root, RefreshPolicy &policy) {
  const std::string path = in_root(root, kRefreshFileName);
  const auto text = read_small_file(path);
  if (!text) {
    // A missing file means no positions were saved yet, which is not an error.
    if (errno == ENOENT) return std::nullopt;
    return path + ": " + std::strerror(errno);
  }
  std::string error;
  const auto positions = parse_refresh_positions(*text, error);
  if (!positions) return path + ":" + error;
  // Restores into the given policy, replacing any position held for the same aid; when the file
  // repeats an aid, its last line wins.
  for (const auto &[aid, state] : *positions) policy.restore(aid, state);
  return std::nullopt;
}

std::optional<std::string> save_refresh_positions(const std::string &root,
                                                  const RefreshPolicy &policy) {
  std::string text;
  // Written in the map's iteration order, which the parser does not depend on.
  for (const auto &[aid, state] : policy.devices()) {
    text += std::to_string(aid) + ' ' + std::to_string(state.packets_since_full) + ' ' +
            std::to_string(state.last_full_ms) + '\n';
  }
  const std::string path = in_root(root, kRefreshFileName);
  // The pid suffix keeps two savers' temporary files apart; rename then replaces the old file in
  // one step, so a reader sees either the old file or the new one whole.
  const std::string fresh = path + ".new-" + std::to_string(getpid());
  // Removes a leftover from an earlier process with the same pid, which would otherwise make the
  // O_EXCL write fail.
  unlink(fresh.c_str());
  if (const int failure = write_new_file(fresh, text); failure != 0) {
    return "cannot save " + fresh + ": " + std::strerror(failure);
  }
  if (rename(fresh.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    unlink(fresh.c_str());
    return "cannot save " + path + ": " + why;
  }
  return std::nullopt;
}

}  // namespace nucore::tool
