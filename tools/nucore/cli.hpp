// Command-line plumbing shared by the commands: options, exit codes,
// messages, line input and a progress bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nucore::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // bad input lines, failed checks
inline constexpr int kExitUsage = 2;   // bad options, unreadable files

struct OptionDef {
  std::string_view name;  // "--ctx-id"
  bool takes_value;
};

struct Options {
  std::map<std::string, std::string, std::less<>> values;  // flags map to ""
  std::vector<std::string> positional;

  [[nodiscard]] bool has(std::string_view name) const { return values.contains(name); }
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
};

// Reads "--name value", "--name=value" and flags; "--" ends the options.
// "-h" is read as "--help".
[[nodiscard]] std::optional<Options> parse_options(std::span<char *const> args,
                                                   std::span<const OptionDef> known,
                                                   std::string &error);

// The options of a command, or nullopt when the command ends at once with
// status: after --help (the help texts printed, kExitOk) or --version (the
// library's version printed, kExitOk), either of them kExitFailed when the
// output cannot be written; or after a usage error (reported with a pointer
// to "nucore <command> --help", kExitUsage). Every command takes --help and
// --version without listing them in known.
[[nodiscard]] std::optional<Options> command_options(std::string_view command,
                                                     std::span<char *const> args,
                                                     std::span<const OptionDef> known,
                                                     std::initializer_list<const char *> help,
                                                     int &status);

// A whole decimal number of at most max; nullopt for anything else.
[[nodiscard]] std::optional<uint64_t> parse_count(std::string_view text, uint64_t max);

// "nucore <command>: <message>" on standard error.
void report(std::string_view command, std::string_view message);

// Writes bytes to standard output; false, with "cannot write the output:
// <reason>" reported for command, when they cannot be written.
[[nodiscard]] bool write_output(std::string_view command, std::string_view bytes);

// Flushes standard output and checks that everything written reached it;
// false, reported as above, when not. The last step of every command.
[[nodiscard]] bool finish_output(std::string_view command);

// The longest input line the commands read by default, and the option that
// changes it.
inline constexpr uint64_t kDefaultMaxLine = uint64_t{64} << 20;
inline constexpr const char *kMaxLineHelp =
    "  --max-line BYTES     the longest input line (default 67108864); a longer\n"
    "                       line is reported by number and skipped\n";

// The --max-line value of options; nullopt (reported for command) when it
// is not a whole number from 1 to 2^40.
[[nodiscard]] std::optional<uint64_t> max_line_option(std::string_view command,
                                                      const Options &options);

// "1,234,567"
[[nodiscard]] std::string grouped(uint64_t n);

// Reads lines from a file descriptor in time linear in the input, holding
// at most one line of max_line bytes (and one read) in memory.
class LineReader {
 public:
  explicit LineReader(int fd, uint64_t max_line = kDefaultMaxLine) : fd_(fd), max_line_(max_line) {}

  // The next line without its line end ("\n" or "\r\n"); nullopt at the end
  // of the input or on a read error (error() then says which). A line longer
  // than max_line is read past and given as an empty line with too_long()
  // true. Before it waits for input that has not arrived yet it calls idle,
  // so that output held back for a batch can go out while the writer pauses.
  [[nodiscard]] std::optional<std::string_view> next(const std::function<void()> &idle = {});

  // The number of the line next() returned last, counting from 1.
  [[nodiscard]] uint64_t line_number() const { return line_number_; }
  [[nodiscard]] bool too_long() const { return too_long_; }
  [[nodiscard]] uint64_t max_line() const { return max_line_; }
  [[nodiscard]] const std::string &error() const { return error_; }

  // Exactly n bytes, for length-prefixed frames; nullopt at the end of the
  // input (cut_short() then tells whether it came inside the n bytes) or on a
  // read error.
  [[nodiscard]] std::optional<std::string_view> take(size_t n,
                                                     const std::function<void()> &idle = {});
  [[nodiscard]] bool cut_short() const { return cut_short_; }

 private:
  // Reads more input onto the buffer; false at the end or on an error.
  bool fill(const std::function<void()> &idle);

  int fd_;
  uint64_t max_line_;
  std::string buffer_;
  size_t begin_ = 0;
  size_t scanned_ = 0;  // buffer_[begin_, scanned_) holds no line end
  bool eof_ = false;
  bool too_long_ = false;
  bool skipping_ = false;  // inside a line found too long
  bool cut_short_ = false;
  uint64_t line_number_ = 0;
  std::string error_;
};

// The input of a command: the named file, or standard input for "" and "-".
// -1 with the reason in error when the file cannot be opened.
[[nodiscard]] int open_input(const std::string &path, std::string &error);

// A progress bar on standard error, shown only on a terminal and only once
// the work has taken more than a second.
class Progress {
 public:
  Progress(std::string_view label, uint64_t total);
  ~Progress() { finish(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void update(uint64_t done);
  void finish();  // clears the bar

 private:
  using Clock = std::chrono::steady_clock;
  std::string label_;
  uint64_t total_;
  bool terminal_;
  bool shown_ = false;
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

}  // namespace nucore::tool
