// Registry files on a machine shared with other users: no symbolic link is
// followed below the root, planted temporary names do not stop a save,
// temporary files left by a killed save go on the next one, and files past
// the size cap are neither read nor written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "brenvolquist_nucore.h"
#include "child_output.hpp"
#include "codec/base64.hpp"
#include "codec/crc.hpp"
#include "framed_packet.hpp"
#include "fusion/context_table.hpp"
#include "line/decompose.hpp"
#include "request/thread_caches.hpp"
#include "store/registry_file.hpp"
#include "temp_dir.hpp"

namespace nucore {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> out;
  std::error_code ignored;
  for (const auto &e : fs::directory_iterator(dir, ignored)) out.insert(e.path().filename());
  return out;
}

DeviceMap one_device(uint32_t aid, std::string sig = "d.{TS}|t>\x01:\x01|") {
  DeviceMap devices;
  devices[aid].set_sig(24, std::move(sig)).vals = ValueList{"OK.C", "1"};
  return devices;
}

TEST(RegistryHardening, SymlinkedDirectoriesBelowTheRootAreNotFollowed) {
  for (const char *linked : {"00", "00/00"}) {
    SCOPED_TRACE(linked);
    TempDir root;
    TempDir elsewhere;
    if (std::string(linked) == "00/00") fs::create_directories(root.path() + "/00");
    fs::create_symlink(elsewhere.path(), root.path() + "/" + linked);
    registry_save(one_device(7), 7, root.path());
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));  // nothing written through the link

    // Nor is a file read through it.
    const std::string planted = registry_serialize(7, one_device(7).at(7));
    spit(elsewhere.path() + (std::string(linked) == "00" ? "/00/7.json" : "/7.json"), planted);
    DeviceMap loaded;
    registry_load(loaded, 7, root.path());
    EXPECT_TRUE(loaded.empty());
  }
}

// Between two saves of one context, its device's directory is removed,
// replaced, or a link takes the place of it or of its parent: the second
// save goes to the directory the root names now, never through a link.
TEST(RegistryHardening, DirectoryChangedBetweenSavesOfOneContext) {
  enum class Change { kRemoved, kReplaced, kLinkAtLeaf, kLinkAtParent };
  for (const Change change :
       {Change::kRemoved, Change::kReplaced, Change::kLinkAtLeaf, Change::kLinkAtParent}) {
    SCOPED_TRACE(static_cast<int>(change));
    TempDir root;
    TempDir elsewhere;
    const std::string dir = root.path() + "/00/00";
    const std::string first = registry_serialize(7, one_device(7).at(7));
    const DeviceMap second_devices = one_device(7, "e.{TS}|u>\x01:\x01|");
    const std::string second = registry_serialize(7, second_devices.at(7));
    FusionContext ctx;
    ctx.devices = one_device(7);
    registry_save(ctx, 7, root.path());
    ASSERT_EQ(slurp(dir + "/7.json"), first);

    switch (change) {
      case Change::kRemoved:
        fs::remove_all(dir);
        break;
      case Change::kReplaced:
        fs::rename(dir, root.path() + "/moved");
        fs::create_directory(dir);
        break;
      case Change::kLinkAtLeaf:
        fs::rename(dir, elsewhere.path() + "/00");
        fs::create_symlink(elsewhere.path() + "/00", dir);
        break;
      case Change::kLinkAtParent:
        fs::rename(root.path() + "/00", elsewhere.path() + "/00");
        fs::create_symlink(elsewhere.path() + "/00", root.path() + "/00");
        break;
    }
    ctx.devices = second_devices;
    registry_save(ctx, 7, root.path());
    switch (change) {
      case Change::kRemoved:
        EXPECT_EQ(slurp(dir + "/7.json"), second);
        break;
      case Change::kReplaced:
        EXPECT_EQ(slurp(dir + "/7.json"), second);
        EXPECT_EQ(names_in(root.path() + "/moved"), std::set<std::string>{"7.json"});
        EXPECT_EQ(slurp(root.path() + "/moved/7.json"), first);
        break;
      case Change::kLinkAtLeaf:
        EXPECT_EQ(names_in(elsewhere.path() + "/00"), std::set<std::string>{"7.json"});
        EXPECT_EQ(slurp(elsewhere.path() + "/00/7.json"), first);
        break;
      case Change::kLinkAtParent:
        EXPECT_EQ(names_in(elsewhere.path() + "/00/00"), std::set<std::string>{"7.json"});
        EXPECT_EQ(slurp(elsewhere.path() + "/00/00/7.json"), first);
        break;
    }
  }
}

// A root named relative to the working directory is looked up from the
// working directory of each save.
TEST(RegistryHardening, RelativeRootFollowsTheWorkingDirectory) {
  TempDir a;
  TempDir b;
  const fs::path before = fs::current_path();
  fs::current_path(a.path());
  registry_save(one_device(7), 7, "reg");
  fs::current_path(b.path());
  registry_save(one_device(7), 7, "reg/");
  fs::current_path(before);
  for (const auto &dir : {a.path(), b.path()})
    EXPECT_EQ(slurp(dir + "/reg/00/00/7.json"), registry_serialize(7, one_device(7).at(7)));
}

TEST(RegistryHardening, SymlinkedFileIsNotReadAndRootMayBeALink) {
  TempDir dir;
  const std::string real = dir.path() + "/real";
  fs::create_directories(real);
  fs::create_symlink(real, dir.path() + "/root");  // the root itself is the caller's choice
  registry_save(one_device(7), 7, dir.path() + "/root");
  ASSERT_TRUE(fs::is_regular_file(real + "/00/00/7.json"));
  DeviceMap loaded;
  registry_load(loaded, 7, dir.path() + "/root");
  EXPECT_EQ(loaded.size(), 1u);

  fs::rename(real + "/00/00/7.json", dir.path() + "/target.json");
  fs::create_symlink(dir.path() + "/target.json", real + "/00/00/7.json");
  DeviceMap through_link;
  registry_load(through_link, 7, real);
  EXPECT_TRUE(through_link.empty());
}

TEST(RegistryHardening, PlantedTemporaryNamesDoNotStopASave) {
  TempDir root;
  const std::string dir = root.path() + "/00/00";
  fs::create_directories(dir);
  // Every name the old scheme would try, as directories nobody can replace.
  for (int n = 0; n < 64; ++n)
    fs::create_directories(dir + "/.7.json." + std::to_string(getpid()) + "." + std::to_string(n) +
                           ".tmp");
  registry_save(one_device(7), 7, root.path());
  EXPECT_EQ(slurp(dir + "/7.json"), registry_serialize(7, one_device(7).at(7)));
  // Temporary names are not reused: two saves leave no temporary file and
  // give the same content.
  registry_save(one_device(7, "e.{TS}|u>\x01:\x01|"), 7, root.path());
  EXPECT_EQ(slurp(dir + "/7.json"),
            registry_serialize(7, one_device(7, "e.{TS}|u>\x01:\x01|").at(7)));
}

// Temporary names come without a system call from a count under a secret
// key; a forked child, which starts with its parent's key and count, must
// not take the names its parent takes next.
TEST(RegistryHardening, ForkedChildDoesNotRepeatItsParentsTemporaryNames) {
  const std::string taken = registry_temp_suffix_for_testing();
  EXPECT_EQ(taken.size(), 16u);
  EXPECT_NE(registry_temp_suffix_for_testing(), taken);
  const auto child_names = testing_support::child_output([] {
    std::string names;
    for (int i = 0; i < 4; ++i) names += registry_temp_suffix_for_testing();
    return names;
  });
  ASSERT_TRUE(child_names.has_value());
  ASSERT_EQ(child_names->size(), 64u);
  std::set<std::string> names;
  for (size_t i = 0; i < 64; i += 16) names.insert(child_names->substr(i, 16));
  for (int i = 0; i < 4; ++i) names.insert(registry_temp_suffix_for_testing());
  EXPECT_EQ(names.size(), 8u);
}

TEST(RegistryHardening, StaleTemporaryFilesGoOnTheNextSave) {
  TempDir root;
  const std::string dir = root.path() + "/00/00";
  spit(dir + "/.7.json.0123456789abcdef.tmp", "left by a killed save");
  spit(dir + "/.7.json.1234.0.tmp", "left by an older version");
  spit(dir + "/.8.json.fedcba9876543210.tmp", "another device's, also stale");
  spit(dir + "/.7.json.0000000000000001.tmp", "a save in progress");
  spit(dir + "/notes.tmp", "not ours");
  spit(dir + "/.7.json", "not ours");
  // A writer in progress holds its temporary file locked.
  const int held = open((dir + "/.7.json.0000000000000001.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  registry_save(one_device(7), 7, root.path());
  EXPECT_EQ(names_in(dir), (std::set<std::string>{".7.json", ".7.json.0000000000000001.tmp",
                                                  "7.json", "notes.tmp"}));
  close(held);

  // Through a context: its first save into the directory sweeps it.
  spit(dir + "/.9.json.0123456789abcdef.tmp", "left by a killed save");
  FusionContext ctx;
  ctx.devices = one_device(9);
  registry_save(ctx, 9, root.path());
  EXPECT_EQ(names_in(dir), (std::set<std::string>{".7.json", "7.json", "9.json", "notes.tmp"}));
}

TEST(RegistryHardening, FilesPastTheCapAreNeitherReadNorWritten) {
  TempDir root;
  const std::string path = registry_path(root.path(), 7);
  const std::string content = registry_serialize(7, one_device(7).at(7));
  // The same valid record, padded with trailing spaces to the cap and past it.
  for (const size_t size : {kMaxRegistryFileBytes, kMaxRegistryFileBytes + 1}) {
    spit(path, content + std::string(size - content.size(), ' '));
    DeviceMap loaded;
    registry_load(loaded, 7, root.path());
    EXPECT_EQ(loaded.size(), size <= kMaxRegistryFileBytes ? 1u : 0u) << size;
  }

  // A record whose file would pass the cap removes the old file: no older
  // state is read back.
  registry_save(one_device(7), 7, root.path());
  ASSERT_TRUE(fs::exists(path));
  DeviceMap big;
  for (uint32_t tid = 24; tid < 24 + kMaxRegistryFileBytes / kMaxLineBytes + 2; ++tid)
    big[7].set_sig(tid, "d.{TS}|" + std::string(kMaxLineBytes - 16, 'x') + "|");
  registry_save(big, 7, root.path());
  EXPECT_FALSE(fs::exists(path));
}

std::string frame(uint8_t cmd, uint32_t aid, uint8_t tid, std::string_view body) {
  const uint32_t route[] = {aid};
  return testing_support::framed_packet(cmd, route, tid, 1, body);
}

std::string heart(uint64_t ctx_id, uint32_t aid, const std::string &root) {
  const std::string req = R"({"ctx_id":)" + std::to_string(ctx_id) + R"(,"packet_b64":")" +
                          base64_std_encode(frame(127, aid, 24, "")) + R"(","registry_root":")" +
                          root + "\"}";
  std::string out(4096, '\0');
  const int32_t n = bq_fusion_decompress_json_v1(req.data(), req.size(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(RegistryHardening, UnusableFileIsReadAgainOnlyOnceChanged) {
  TempDir root;
  const std::string path = registry_path(root.path(), 7);
  spit(path, "{\"aid\": \"7\", \"templates\": {\"24\": ");  // cut short
  EXPECT_EQ(heart(92000, 7, root.path()), BQ_ERR_RECEIVE_APPLY_FAILED);
  EXPECT_EQ(heart(92000, 7, root.path()), BQ_ERR_RECEIVE_APPLY_FAILED);
  {
    const auto ctx = context_for(92000, thread_context_cache());
    GuardedMutex::Hold hold(ctx->lock);
    EXPECT_TRUE(ctx->unusable_files.contains(7));  // remembered, not read per HEART
  }
  // Completed (a new file in its place): read on the next HEART.
  spit(path + ".new", registry_serialize(7, one_device(7).at(7)));
  fs::rename(path + ".new", path);
  EXPECT_NE(heart(92000, 7, root.path()).find(R"("s1_id":"t")"), std::string::npos);
}

}  // namespace
}  // namespace nucore
