// The receiver's ledger: a file of 8-byte little-endian hashes, appended to
// and now and then rewritten with the last kKept of them.
#include "ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "transport.hpp"

namespace nucore::tool {
namespace {

// Least significant byte first; get_u64 reads the eight bytes back from the last one down, so it
// inverts put_u64.
void put_u64(std::string &out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t get_u64(const char *bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

}  // namespace

std::string ledger_path(const std::string &registry_root, std::string_view client_id) {
  // Returning before path.back() keeps an empty root from being read.
  if (registry_root.empty()) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path = registry_root;
  if (path.back() != '/') path += '/';
  path += "received-";
  // Each byte of the client id becomes two lowercase hex digits, so any id gives a plain file
  // name; "ab" gives received-6162.ledger.
  for (char c : client_id) {
    path += kHex[static_cast<uint8_t>(c) >> 4];
    path += kHex[static_cast<uint8_t>(c) & 15];
  }
  return path + ".ledger";
}

Ledger::~Ledger() {
  if (fd_ >= 0) close(fd_);
}

// The hash depends only on the message bytes, so hashes read back from the file still match
// messages delivered again in a later run.
uint64_t Ledger::hash(std::string_view message) {
  // FNV-1a, 64 bits.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : message) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// order_ holds the last kKept hashes, oldest first. set_ is a multiset, so a hash remembered twice
// stays contained until both copies age out; erase(find) removes a single copy.
void Ledger::remember(uint64_t hash) {
  order_.push_back(hash);
  set_.insert(hash);
  if (order_.size() > kKept) {
    set_.erase(set_.find(order_.front()));
    order_.pop_front();
  }
}

// path_ is stored first, because record and rewrite use an empty path_ to mean the ledger lives in
// memory only.
bool Ledger::open(std::string path, std::string &error) {
  path_ = std::move(path);
  if (path_.empty()) return true;
  std::error_code ignored;  // a directory that cannot be made fails below
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
  const int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0 && errno != ENOENT) {
    error = "cannot read the ledger " + path_ + ": " + std::strerror(errno);
    return false;
  }
  if (in >= 0) {
    std::string bytes;
    char chunk[1 << 16];
    ssize_t n;
    while ((n = read(in, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
    close(in);
    if (n < 0) {
      error = "cannot read the ledger " + path_;
      return false;
    }
    // A record cut short by a crash was never acknowledged: drop it.
    const size_t whole = bytes.size() / 8;
    // Integer division drops a cut-short tail, and only the newest kKept records are loaded. A
    // file of 20000 records is read from record 3616.
    for (size_t i = whole > kKept ? whole - kKept : 0; i < whole; ++i) {
      remember(get_u64(bytes.data() + 8 * i));
    }
  }
  // Rewriting at open compacts the file to the loaded records, drops any cut-short tail, creates a
  // missing file and opens fd_ for appending.
  return rewrite(error);
}

bool Ledger::rewrite(std::string &error) {
  std::string bytes;
  for (uint64_t h : order_) put_u64(bytes, h);
  const std::string temp = path_ + ".new";
  // The new contents go to a ".new" file that rename then puts in place, so the ledger file is
  // replaced as a whole.
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || !write_all(out, bytes) || close(out) != 0 ||
      std::rename(temp.c_str(), path_.c_str()) != 0) {
    if (out >= 0) unlink(temp.c_str());
    error = "cannot write the ledger " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // fd_ is reopened because the old descriptor refers to the file that rename replaced.
  if (fd_ >= 0) close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) {
    error = "cannot open the ledger " + path_ + ": " + std::strerror(errno);
    return false;
  }
  records_in_file_ = order_.size();
  return true;
}

bool Ledger::record(const std::vector<uint64_t> &hashes, std::string &error) {
  // Memory takes the hashes first, so they are remembered even when there is no path or the file
  // write fails.
  for (uint64_t h : hashes) remember(h);
  if (path_.empty() || hashes.empty()) return true;
  // Once appending would take the file past 4 * kKept records (65536), the file is rewritten from
  // order_ instead. order_ already holds these hashes, so the rewrite writes them too.
  if (records_in_file_ + hashes.size() > 4 * kKept) return rewrite(error);
  std::string bytes;
  for (uint64_t h : hashes) put_u64(bytes, h);
  if (!write_all(fd_, bytes)) {
    error = "cannot write the ledger " + path_ + ": " + std::strerror(errno);
    return false;
  }
  records_in_file_ += hashes.size();
  return true;
}

}  // namespace nucore::tool
