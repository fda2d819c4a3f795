/*
 * Support for the command-line tool. Arguments are parsed against a table of known options, with
 * --help and --version added for every command. LineReader reads lines, or runs of a given byte
 * count, from a descriptor through one growing buffer. The output helpers write to stdout and
 * report failures on stderr, and Progress draws a bar when stderr is a terminal.
 */
#include "cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "library.hpp"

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
    // "-" alone is positional, as is every argument after "--".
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
    // No break, so the last matching definition wins.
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
      // A flag is stored with an empty value; repeating an option keeps its last value.
      options.values[std::string(name)] = "";
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        error = "option " + std::string(name) + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken as the value even when it starts with '-'.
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
  std::vector<OptionDef> all(known.begin(), known.end());
  // The common flags are added only when the command's table lacks them, so the command's own
  // definition of either takes precedence.
  for (const OptionDef common : {OptionDef{"--help", false}, OptionDef{"--version", false}}) {
    bool listed = false;
    for (const OptionDef &def : known) listed = listed || def.name == common.name;
    if (!listed) all.push_back(common);
  }
  auto options = parse_options(args, all, error);
  if (!options) {
    report(command, error + " (see nucore " + std::string(command) + " --help)");
    status = kExitUsage;
    return std::nullopt;
  }
  // Help or version ends the command: nothing is returned, and status holds the result of writing
  // the text.
  if (options->has("--help") || options->has("--version")) {
    std::string text;
    if (options->has("--help")) {
      for (const char *part : help) text += part;
      text += "\nEvery command takes --help and --version.\n";
    } else {
      text = library_version() + "\n";
    }
    status = write_output(command, text) && finish_output(command) ? kExitOk : kExitFailed;
    return std::nullopt;
  }
  return options;
}

std::optional<uint64_t> parse_count(std::string_view text, uint64_t max) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading space, and end must reach the end of the text, so "",
  // "12x" and "-1" are all rejected.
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
    // A comma goes before each digit that has a multiple of three digits after it: 1234567 gives
    // "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Returns whether new bytes arrived. A read error or end of file sets eof_, after which it always
// returns false.
bool LineReader::fill(const std::function<void()> &idle) {
  if (eof_) return false;
  // Only the line being read moves to the front, once per read.
  if (begin_ > 0) {
    buffer_.erase(0, begin_);
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (idle) {
    pollfd p{fd_, POLLIN, 0};
    // idle runs only when no input is ready now (a zero-timeout poll returns 0), before a read
    // that may block.
    if (poll(&p, 1, 0) == 0) idle();
  }
  constexpr size_t kChunk = 1 << 16;
  for (;;) {
    const size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    const ssize_t n = read(fd_, buffer_.data() + old, kChunk);
    // A failed read adds nothing; the buffer shrinks back to the bytes actually read.
    buffer_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = std::strerror(errno);
    if (n <= 0) eof_ = true;
    return n > 0;
  }
}

// The returned view points into buffer_, which the next call to next, take or fill may move or
// erase.
std::optional<std::string_view> LineReader::next(const std::function<void()> &idle) {
  too_long_ = false;
  for (;;) {
    const size_t end = buffer_.find('\n', scanned_);
    // A last line without '\n' is still returned once end of file is reached.
    if (end != std::string::npos || (eof_ && begin_ < buffer_.size())) {
      const size_t stop = end == std::string::npos ? buffer_.size() : end;
      std::string_view line(buffer_.data() + begin_, stop - begin_);
      begin_ = scanned_ = end == std::string::npos ? buffer_.size() : end + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      ++line_number_;
      // An over-long line comes back as an empty view with too_long_ set, and is still counted as
      // a line.
      if (skipping_ || line.size() > max_line_) {
        skipping_ = false;
        too_long_ = true;
        line = {};
      }
      return line;
    }
    // The next search starts where this one stopped, so each byte is scanned only once.
    scanned_ = buffer_.size();
    // The +1 leaves room for a '\r' before the '\n'. Past that, the line is surely longer than
    // max_line_ once its '\r' is removed.
    if (scanned_ - begin_ > max_line_ + 1) {
      // Too long already: its bytes are dropped as they come.
      skipping_ = true;
      buffer_.clear();
      begin_ = scanned_ = 0;
    }
    // An over-long last line without '\n' still gives one empty too-long line.
    if (eof_) {
      if (!skipping_) return std::nullopt;
      skipping_ = false;
      too_long_ = true;
      ++line_number_;
      return std::string_view();
    }
    fill(idle);
  }
}

// Gives exactly n bytes from the current position, reading more as needed. On end of file it drops
// whatever remains, and cut_short_ tells whether any bytes were left.
std::optional<std::string_view> LineReader::take(size_t n, const std::function<void()> &idle) {
  cut_short_ = false;
  while (buffer_.size() - begin_ < n) {
    if (!fill(idle)) {
      cut_short_ = begin_ < buffer_.size();
      begin_ = scanned_ = buffer_.size();
      return std::nullopt;
    }
  }
  const std::string_view bytes(buffer_.data() + begin_, n);
  begin_ += n;
  // scanned_ follows begin_, so the next line search starts after the taken bytes.
  scanned_ = begin_;
  return bytes;
}

bool write_output(std::string_view command, std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size()) return true;
  report(command, std::string("cannot write the output: ") + std::strerror(errno));
  return false;
}

bool finish_output(std::string_view command) {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
  report(command, std::string("cannot write the output: ") + std::strerror(errno));
  return false;
}

std::optional<uint64_t> max_line_option(std::string_view command, const Options &options) {
  const auto text = options.get("--max-line");
  if (!text) return kDefaultMaxLine;
  // An absent option gives kDefaultMaxLine, while 0 or any value above 2^40 is reported and gives
  // nothing.
  const auto value = parse_count(*text, uint64_t{1} << 40);
  if (!value || *value == 0) {
    report(command, "--max-line needs a whole number from 1 to 2^40, not \"" + *text + "\"");
    return std::nullopt;
  }
  return value;
}

int open_input(const std::string &path, std::string &error) {
  // An empty path or "-" means standard input. A negative result comes with error set.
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
  // The first draw waits a second, so short runs never show a bar; after that it redraws at most
  // every 100 ms.
  if (!shown_ && now - start_ < std::chrono::seconds(1)) return;
  if (shown_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  shown_ = true;
  last_draw_ = now;
  constexpr int kWidth = 30;
  // done is capped at total: 15 of 60 gives a share of 0.25, so 7 of the 30 marks are '#' and the
  // bar shows 25%.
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
  // The escape code moves to the start of the line and erases it.
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace nucore::tool
