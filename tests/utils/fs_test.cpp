/*
 * Tests file and folder helpers on real temporary trees: atomic replacement, text and byte reads,
 * private folder creation, and the clean-up of temporary files that interrupted writes leave
 * behind. An atomic write goes to a temporary file that is then renamed over the target, so the
 * tests look at permission bits, at leftovers and at what a concurrent reader sees. The clean-up
 * reads the writer's process id from the temporary file's name, which is why those tests use real
 * child processes, both ended and running. Umask and modes are set explicitly wherever permission
 * bits are compared.
 */
#include "utils/fs.hpp"
#include "utils/data_folder.hpp"
#include "utils/process.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "../support/file_mode.hpp"
#include "../support/temp_env.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using velkor::testing::file_mode;
using velkor::testing::read_file;
using velkor::testing::TempDir;

// Counts direct children, hidden names included, so a leftover temporary file shows up in the
// total.
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

using velkor::testing::ScopedUmask;

TEST(WriteFileAtomic, PermissionBitsOfNewReplacedAndExplicitFiles) {
  TempDir dir;
  // With 027 a plain creation at 0666 would give 0640, and a 0604 file made under it would lose
  // its last digit. The modes expected below therefore hold only if the write sets them itself.
  ScopedUmask umask(027);

  // A new file is the user's own whatever the umask: the stores write conversations, settings and keys.
  const fs::path fresh = dir / "fresh.json";
  ASSERT_TRUE(write_file_atomic(fresh, "{}"));
  EXPECT_EQ(read_file(fresh), "{}");
  EXPECT_EQ(file_mode(fresh), 0600u);

  const fs::path existing = dir.write("existing.txt", "old");
  ::chmod(existing.c_str(), 0604);
  ASSERT_TRUE(write_file_atomic(existing, "new content"));
  EXPECT_EQ(read_file(existing), "new content");
  EXPECT_EQ(file_mode(existing), 0604u);

  // Explicit permissions win over the 0604 that the existing file would otherwise pass on.
  ASSERT_TRUE(write_file_atomic(existing, "secret", fs::perms::owner_read | fs::perms::owner_write));
  EXPECT_EQ(file_mode(existing), 0600u);

  ASSERT_TRUE(write_file_atomic(dir / "empty", ""));
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);

  // The three are fresh.json, existing.txt and empty.
  EXPECT_EQ(entries(dir.path()), 3u) << "no temporary file may stay behind";
}

TEST(WriteFileAtomic, FailuresNameTheTargetAndLeaveNoTemporaryFile) {
  TempDir dir;
  const auto missing_parent = write_file_atomic(dir / "no/such/folder/file.txt", "x");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().kind(), VelkorError::Kind::IO);
  // The error has to name the path the caller asked for, not the temporary file that could not be
  // made.
  EXPECT_NE(missing_parent.error().to_string().find((dir / "no/such/folder/file.txt").string()), std::string::npos)
      << missing_parent.error().to_string();

  // A folder in the way makes the final rename fail after the temporary file was written.
  fs::create_directory(dir / "taken");
  dir.write("taken/inside", "keep");
  const auto over_folder = write_file_atomic(dir / "taken", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_NE(over_folder.error().to_string().find((dir / "taken").string()), std::string::npos);
  EXPECT_EQ(entries(dir.path()), 1u) << "the temporary file must be removed";
  EXPECT_EQ(read_file(dir / "taken/inside"), "keep");
}

TEST(WriteFileAtomic, ConcurrentReaderSeesOnlyWholeVersions) {
  TempDir dir;
  const fs::path target = dir / "state.txt";
  // The versions differ in both letter and length, so a mixture or a truncated read equals
  // neither.
  const std::string a(200000, 'a');
  const std::string b(300000, 'b');
  ASSERT_TRUE(write_file_atomic(target, a));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      const auto got = read_file_bytes(target);
      // A failed read counts as torn too: the target must exist at every moment, with no gap
      // between the old file and the new one.
      if (!got || (*got != a && *got != b)) torn.fetch_add(1);
    }
  });
  // Starts with b, since the file already holds a, so every write changes the content.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(write_file_atomic(target, i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(ReadTextFile, ReadsTextAndRejectsMissingFilesAndInvalidUtf8) {
  TempDir dir;
  const auto text = dir.write("t.txt", "héllo\n");
  ASSERT_EQ(read_text_file(text).value(), "héllo\n");

  const auto missing = read_text_file(dir / "absent.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VelkorError::Kind::IO);
  EXPECT_NE(missing.error().to_string().find("absent.txt"), std::string::npos);

  // The explicit length 6 keeps the bytes after the embedded NUL. 0xFF cannot occur in valid
  // UTF-8, so the text read must refuse what the byte read returns unchanged.
  const auto binary = dir.write("b.bin", std::string("ab\xFF\0cd", 6));
  EXPECT_FALSE(read_text_file(binary));
  EXPECT_EQ(read_file_bytes(binary).value(), std::string("ab\xFF\0cd", 6));

  EXPECT_FALSE(read_file_bytes(dir.path())) << "a folder is not a file";
}

TEST(CreatePrivateDir, CreatesParentsAndTightensExistingFolder) {
  TempDir dir;
  ScopedUmask umask(022);
  ::chmod(dir.path().c_str(), 0755);
  const fs::path nested = dir / "a/b/c";
  ASSERT_TRUE(create_private_dir(nested));
  // Under umask 022 default creation would give 0755; each folder made on the way must be 0700,
  // not just the last.
  for (const auto& p : {dir / "a", dir / "a/b", nested}) EXPECT_EQ(file_mode(p), 0700u) << p;
  ASSERT_TRUE(create_private_dir(nested)) << "an existing folder is fine";

  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  ASSERT_TRUE(create_private_dir(dir / "open"));
  EXPECT_EQ(file_mode(dir / "open"), 0700u);
  EXPECT_EQ(file_mode(dir.path()), 0755u) << "existing parents are left alone";

  const auto file = dir.write("plain", "x");
  // A plain file in the way is an error, both as the folder itself and as a parent of it.
  EXPECT_FALSE(create_private_dir(file));
  EXPECT_FALSE(create_private_dir(file / "below"));
}

TEST(CreateDataDirs, MissingFoldersArePrivateAndExistingOnesKeepTheirBits) {
  TempDir dir;
  ScopedUmask umask(022);
  fs::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  // Unlike create_private_dir, this leaves the mode of a folder that is already there, so one the
  // user chose to share stays shared.
  ASSERT_TRUE(create_data_dirs(dir / "shared/a/b"));
  EXPECT_EQ(file_mode(dir / "shared"), 0755u);
  EXPECT_EQ(file_mode(dir / "shared/a"), 0700u);
  EXPECT_EQ(file_mode(dir / "shared/a/b"), 0700u);
  ASSERT_TRUE(create_data_dirs(dir / "shared/a/b")) << "existing folders are fine";
  const auto file = dir.write("plain", "x");
  EXPECT_FALSE(create_data_dirs(file));
  EXPECT_FALSE(create_data_dirs(file / "below"));
}

// A write interrupted by a crash leaves its temporary file; start-up clears those of other processes once
// their writer has ended or they are old enough that no writer can still be busy with them, and nothing else.
TEST(StaleTempFiles, OnlyTemporaryFilesOfEndedOrLongSilentWritersAreRemoved) {
  using namespace std::chrono_literals;
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  // Backdates a file against the same `now` that is handed to the clean-up, so the ages do not
  // drift with the test's running time.
  const auto age = [&](const fs::path& p, std::chrono::system_clock::duration d) {
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(now - d));
  };
  // Names of the form temp_file_name gives; pid 1 is never a test process and is always there. The writer
  // that was killed is a child that has ended and been reaped.
  const std::string own = ".velkor-tmp." + std::to_string(::getpid()) + ".";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without running the test program's exit handlers or flushing its
  // copied output buffers.
  if (child == 0) ::_exit(0);
  int status = 0;
  // Reaping matters: until then the ended child remains a zombie and its pid still counts as
  // existing.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string killed = ".velkor-tmp." + std::to_string(child) + ".";
  // Ties the names built by hand here to the ones the program really gives; a change of format
  // fails at this point instead of making the cases below meaningless.
  ASSERT_TRUE(temp_file_name().starts_with(own)) << temp_file_name();
  struct Case {
    const char* name;
    fs::path path;
    std::chrono::hours age;
    bool removed;
  };
  fs::create_directories(dir / "sessions/deep");
  // Age decides for pid 1, which is alive, and for a name with no readable pid. An ended writer's
  // file goes even when fresh, and this process's own file stays even at five hours.
  const Case cases[] = {
      {"old, another process", dir / ".velkor-tmp.1.0b1c", 2h, true},
      {"old, in a sub-folder", dir / "sessions/deep/.velkor-tmp.1.77aa", 3h, true},
      {"recent, another process", dir / ".velkor-tmp.1.0d0e", 0h, false},
      {"recent, its writer gone", dir / (killed + "9a9a"), 0h, true},
      {"recent, its writer gone, in a sub-folder", dir / "sessions" / (killed + "9b9b"), 0h, true},
      {"recent, no pid in the name", dir / ".velkor-tmp.x1.0d0e", 0h, false},
      {"old, this process", dir / (own + "5f5f"), 5h, false},
      {"old, not a temporary file", dir / "annotations.json", 5h, false},
      {"old, looks alike", dir / "velkor-tmp.1.x", 5h, false},
  };
  for (const auto& c : cases) {
    std::ofstream(c.path) << "partial";
    age(c.path, c.age);
  }
  fs::create_directory(dir / ".velkor-tmp.1.folder");
  age(dir / ".velkor-tmp.1.folder", 5h);
  fs::create_symlink(dir / "annotations.json", dir / ".velkor-tmp.1.link");

  // Four rows are marked as removed: two by age and two because their writer is gone, one of each
  // in a sub-folder.
  EXPECT_EQ(remove_stale_temp_files(dir.path(), kStaleTempFileAge, now), 4u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / ".velkor-tmp.1.folder")) << "folders are left alone";
  EXPECT_TRUE(fs::is_symlink(dir / ".velkor-tmp.1.link")) << "links are left alone";
  EXPECT_EQ(remove_stale_temp_files(dir / "missing"), 0u);
}

// A write killed half-way (a crash, the user's kill) leaves its temporary file wherever the program keeps
// files; the next start sweeps each of them, the annotations' folder in the user's data folder included,
// and keeps a write still going on.
TEST(StaleTempFiles, TheStartSweepsAKilledWriteInEveryOwnFolder) {
  velkor::testing::TempDir root;
  const auto folder = DataFolder::under(root.path());
  std::vector<fs::path> left;
  // Starts a shell that writes a partial temporary file into `dir` and then runs `then`. The
  // folder arrives as $0, and $$ is the shell's own pid, so the file name matches what pid()
  // reports for the child.
  const auto writer = [&](const fs::path& dir, const char* then) {
    fs::create_directories(dir);
    // Like a write that has begun its temporary file: named after the writer's own process.
    auto child = spawn(SpawnOptions{.program = "sh",
                                    .args = {"-c", std::string("printf partial > \"$0/.velkor-tmp.$$.0b1e2c3d\"; ") + then,
                                             dir.string()}});
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  for (const fs::path& dir : {folder->user_data() / "annotations", folder->data() / "runtime", folder->config(),
                              folder->memory(), folder->home() / ".velkor/annotations"}) {
    Child killed = writer(dir, "kill -9 $$");
    // Waits until the killed shell has been collected, so its pid no longer belongs to a process
    // when the sweep looks.
    const auto ended = killed.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(ended && *ended);
    left.push_back(dir / fmt::format(".velkor-tmp.{}.0b1e2c3d", killed.pid()));
    EXPECT_TRUE(fs::exists(left.back())) << left.back();
  }
  // A writer still at work keeps its file.
  Child going = writer(folder->user_data() / "annotations", "exec sleep 60");
  // exec replaces the shell with sleep under the same pid, so the name still points to a living
  // process.
  const fs::path kept = folder->user_data() / "annotations" / fmt::format(".velkor-tmp.{}.0b1e2c3d", going.pid());
  // spawn can return before the shell has written its file, so this polls for up to about 15 s.
  for (int i = 0; i < 3000 && !fs::exists(kept); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(kept));

  // The count equals the five killed writers' files. The live writer's file lies in the same
  // annotations folder as one of them, so the sweep has to judge file by file, not by folder.
  EXPECT_EQ(sweep_interrupted_writes(*folder), left.size());
  for (const fs::path& file : left) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(kept));
  (void)going.terminate_group(std::chrono::seconds(5));
  (void)going.wait_for(std::chrono::seconds(30));
}

}  // namespace
}  // namespace velkor
