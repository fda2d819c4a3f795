#include "cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "stop_signal.hpp"

namespace nucore::tool {

std::optional<std::string> Options::get(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<Options> parse_options(std::span<char *const> args, std::span<const OptionDef> known,
                                     std::string &error) {
  Options options;
  bool only_positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (only_positional || arg == "-" || !arg.starts_with("-")) {
      options.positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    if (arg == "-h") arg = "--help";
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    const OptionDef *def = nullptr;
    for (const auto &s : known) {
      if (s.name == name) def = &s;
    }
    if (def == nullptr) {
      error = "unknown option " + std::string(name);
      return std::nullopt;
    }
    if (!def->takes_value) {
      if (inline_value) {
        error = "option " + std::string(name) + " takes no value";
        return std::nullopt;
      }
      options.values[std::string(name)] = "";
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        error = "option " + std::string(name) + " needs a value";
        return std::nullopt;
      }
      inline_value = args[++i];
    }
    options.values[std::string(name)] = std::string(*inline_value);
  }
  return options;
}

std::optional<Options> command_options(std::string_view command, std::span<char *const> args,
                                       std::span<const OptionDef> known,
                                       std::initializer_list<const char *> help, int &status) {
  std::string error;
  auto options = parse_options(args, known, error);
  if (!options) {
    report(command, error + " (see nucore " + std::string(command) + " --help)");
    status = kExitUsage;
    return std::nullopt;
  }
  if (options->has("--help")) {
    for (const char *text : help) std::fputs(text, stdout);
    status = kExitOk;
    return std::nullopt;
  }
  return options;
}

std::optional<uint64_t> parse_count(std::string_view text, uint64_t max) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

void report(std::string_view command, std::string_view message) {
  std::fprintf(stderr, "nucore %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
               static_cast<int>(message.size()), message.data());
}

std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Waits until the input is readable or a stop signal arrived; true for the
// signal. A stop ends the input at a line boundary, as its end would.
bool LineReader::wait_for_input() {
  for (;;) {
    if (stop_signal() != 0) return true;
    if (stop_descriptor() < 0) return false;
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_descriptor(), POLLIN, 0}};
    if (poll(p, 2, -1) >= 0 && p[1].revents == 0) return false;
  }
}

std::optional<std::string_view> LineReader::next(const std::function<void()> &idle) {
  if (stop_signal() != 0) return std::nullopt;
  for (;;) {
    const size_t end = buffer_.find('\n', begin_);
    if (end != std::string::npos || (eof_ && begin_ < buffer_.size())) {
      const size_t stop = end == std::string::npos ? buffer_.size() : end;
      std::string_view line(buffer_.data() + begin_, stop - begin_);
      begin_ = end == std::string::npos ? buffer_.size() : end + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      ++line_number_;
      return line;
    }
    if (eof_) return std::nullopt;
    buffer_.erase(0, begin_);
    begin_ = 0;
    if (idle) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) == 0) idle();
    }
    if (wait_for_input()) return std::nullopt;
    const size_t old = buffer_.size();
    buffer_.resize(old + (1 << 16));
    const ssize_t n = read(fd_, buffer_.data() + old, 1 << 16);
    if (n < 0 && errno == EINTR) {
      buffer_.resize(old);
      continue;
    }
    if (n < 0) {
      error_ = std::strerror(errno);
      buffer_.resize(old);
      eof_ = true;
      return std::nullopt;
    }
    buffer_.resize(old + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
  }
}

int open_input(const std::string &path, std::string &error) {
  if (path.empty() || path == "-") return STDIN_FILENO;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) error = path + ": " + std::strerror(errno);
  return fd;
}

Progress::Progress(std::string_view label, uint64_t total)
    : label_(label), total_(total), terminal_(isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}

void Progress::update(uint64_t done) {
  if (!terminal_ || total_ == 0) return;
  const auto now = Clock::now();
  if (!shown_ && now - start_ < std::chrono::seconds(1)) return;
  if (shown_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  shown_ = true;
  last_draw_ = now;
  constexpr int kWidth = 30;
  const double share = static_cast<double>(std::min(done, total_)) / static_cast<double>(total_);
  const int filled = static_cast<int>(share * kWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  std::fprintf(stderr, "\r%s [%s] %3d%% %s/%s", label_.c_str(), bar.c_str(),
               static_cast<int>(share * 100), grouped(done).c_str(), grouped(total_).c_str());
  std::fflush(stderr);
}

void Progress::finish() {
  if (!shown_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace nucore::tool
