// The messages a receiver has written lately, kept so that a message the
// transport delivers again is recognised and skipped.
//
// At-least-once transports deliver a message again when its acknowledgement
// was lost: after a crash of the receiver, a lost connection or a restarted
// broker, and a sender that published again after a lost acknowledgement.
// Applying an older DIFF again after a later one of its device would rebuild
// the fact from the later values, so the receiver must not apply it. The
// ledger remembers a 64-bit hash of each of the last kKept messages written,
// in memory and, with a path, in a file that is appended to after the facts
// are written and before the messages are acknowledged.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace nucore::tool {

class Ledger {
 public:
  static constexpr size_t kKept = 1 << 14;

  // Reads the file when there is one (a missing file is an empty ledger);
  // an empty path keeps the ledger in memory. false with a reason in error
  // when the file cannot be read.
  [[nodiscard]] bool open(std::string path, std::string &error);

  [[nodiscard]] static uint64_t hash(std::string_view message);
  [[nodiscard]] bool contains(uint64_t hash) const { return set_.contains(hash); }

  // Records the hashes of messages whose facts are written: in memory, and
  // appended to the file. false with a reason in error when the file cannot
  // be written.
  [[nodiscard]] bool record(const std::vector<uint64_t> &hashes, std::string &error);

 private:
  void remember(uint64_t hash);
  [[nodiscard]] bool rewrite(std::string &error);

  std::string path_;
  int fd_ = -1;
  uint64_t records_in_file_ = 0;
  std::deque<uint64_t> order_;
  std::unordered_multiset<uint64_t> set_;

 public:
  Ledger() = default;
  ~Ledger();
  Ledger(const Ledger &) = delete;
  Ledger &operator=(const Ledger &) = delete;
};

// The ledger of a receiver's session beside its registry:
// ROOT/received-<client id in hex>.ledger; "" without a registry root (the
// ledger is then kept in memory only).
[[nodiscard]] std::string ledger_path(const std::string &registry_root, std::string_view client_id);

}  // namespace nucore::tool
