/*
 * Runs the tool result cache against real files in a temporary folder and a clock that moves when
 * a test advances it, so expiry and staleness can be provoked exactly. The usual path is a set
 * under a tool name, JSON arguments and a CacheLife, then one change (time, file, folder digest,
 * capacity or key function), then a get that must answer or return nullopt. Saving tests carry
 * entries through the store file with persist and load. A cache also saves when it is destroyed,
 * so several tests use inner blocks to fix when that happens.
 */
#include "core/tool_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../support/fake_clock.hpp"
#include "../support/temp_env.hpp"

namespace velkor {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;

// Sets just success and output. The error and exit code keep their defaults, so comparing a cached
// result with a fresh ok(...) works on whole results.
ToolResult ok(std::string output) {
  ToolResult r;
  r.success = true;
  r.output = std::move(output);
  return r;
}

// Member order matters: store is initialised from dir, so dir has to be declared first. Caches
// hold on to the fixture's clock and path while they are locals of a test body, and those locals
// end before the fixture does.
class ToolCacheTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeClock clock;
  fs::path store = dir / "cache/tool_cache.json";
  // Creates the parent folder but not the store file, so a test starts with nothing to load. The
  // folder is needed because persist does not create it: FailedSavesNameTheStepThatFailed gets an
  // error for a missing one.
  void SetUp() override { fs::create_directories(store.parent_path()); }
  Json read_args(const fs::path& p) { return Json{{"path", p.string()}}; }
};

TEST(ToolCacheKey, IsStableAcrossRuns) {
  // The literal pins the hash, because keys are also written to the store file and must mean the
  // same in a later process. KeyIsWrittenAsNumberInTheFile expects this same number on disk.
  EXPECT_EQ(cache_key("Read", R"({"path":"a.txt"})"), 6659909902209330912u);
  // Both pairs join to the same text, since the "d" merely moves from the end of the tool name to
  // the start of the arguments. A hash over the plain concatenation would give equal keys, so the
  // boundary has to count.
  EXPECT_NE(cache_key("Read", R"({"path":"a.txt"})"), cache_key("Rea", R"(d{"path":"a.txt"})"));
}

TEST_F(ToolCacheTest, ReturnsStoredResultForSameToolAndArgumentOrder) {
  ToolCache cache(store, kToolCacheCapacity, clock);
  const Json args = Json::parse(R"({"pattern":"*.md","path":"docs"})");
  cache.set("Glob", args, ok("README.md"), CacheLife::Kept);
  EXPECT_EQ(cache.get("Glob", args), ok("README.md"));
  // Json keeps members in the order they were given, and that order is part of the call's
  // identity. Equal arguments in another order are a miss, which costs a repeated tool run but
  // never a wrong answer.
  EXPECT_EQ(cache.get("Glob", Json::parse(R"({"path":"docs","pattern":"*.md"})")), std::nullopt);
  EXPECT_EQ(cache.get("Grep", args), std::nullopt);
  // No lifetime for tools that are neither file-bound nor web tools.
  clock.advance(24h);
  EXPECT_EQ(cache.get("Glob", args), ok("README.md"));
}

TEST_F(ToolCacheTest, FileBoundEntryGoesStaleWhenTheFileChanges) {
  ToolCache cache(store, kToolCacheCapacity, clock);
  const auto file = dir.write("a.txt", "hello");
  cache.set("Read", read_args(file), ok("hello"), CacheLife::File);
  EXPECT_EQ(cache.get("Read", read_args(file)), ok("hello"));

  // The text grows from 5 to 13 bytes, so the change is visible by size even if both writes carry
  // the same time stamp.
  dir.write("a.txt", "hello, longer");
  EXPECT_EQ(cache.get("Read", read_args(file)), std::nullopt);
  // The get above did the removal: finding an entry stale drops it at once rather than leaving it
  // for eviction.
  EXPECT_EQ(cache.size(), 0u) << "a stale entry is removed";
}

TEST_F(ToolCacheTest, SameSecondSameSizeRewriteIsNotServedStale) {
  ToolCache cache(store, kToolCacheCapacity, clock);
  const auto file = dir.write("a.txt", "aaaa");
  // Sets access and modification time together. The ASSERT inside returns from the lambda, not
  // from the test, so a failed call is reported while the test body carries on.
  auto set_mtime = [&](long sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  // The stamp has to be in place before set, because set records the file's state at that moment.
  set_mtime(1'700'000'000, 100);
  cache.set("Read", read_args(file), ok("aaaa"), CacheLife::File);
  ASSERT_TRUE(cache.get("Read", read_args(file)).has_value());

  // Rewritten within the same second, same size: only the nanoseconds tell.
  dir.write("a.txt", "bbbb");
  // Must follow the write, which itself moves the modification time to now. The stamp goes from
  // 100 to 900 ns within one second, with the size still 4 bytes.
  set_mtime(1'700'000'000, 900);
  EXPECT_EQ(cache.get("Read", read_args(file)), std::nullopt);

  // Replaced by another file with identical size and time stamp: only the inode tells.
  cache.set("Read", read_args(file), ok("bbbb"), CacheLife::File);
  // Written while a.txt still exists, so the two files cannot share an inode number. The rename
  // below then puts b.txt's inode under the old name and keeps its time stamp.
  const auto other = dir.write("b.txt", "cccc");
  const timespec times[2] = {{1'700'000'000, 900}, {1'700'000'000, 900}};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, file);
  EXPECT_EQ(cache.get("Read", read_args(file)), std::nullopt);
}

// One running timeline: web results end after 60 s, file results after 300 s, and entries with no
// file to bind to have no age limit. The lifetime comes from the CacheLife given to set, so the
// tool called "web" but stored as Kept does not expire.
TEST_F(ToolCacheTest, LifetimesAsDeclared) {
  ToolCache cache(store, kToolCacheCapacity, clock);
  const auto file = dir.write("n.txt", "x");
  cache.set("web_search", Json{{"q", "velkor"}}, ok("hits"), CacheLife::Web);
  cache.set("file_read", read_args(file), ok("x"), CacheLife::File);
  // Stored as File, but neither this call nor the next has a string under "path". With no file to
  // bind to, both are still answered more than 48 hours later.
  cache.set("Read", Json{{"offset", 3}}, ok("no path"), CacheLife::File);
  cache.set("Edit", Json{{"path", 42}}, ok("path not a string"), CacheLife::File);
  cache.set("web", Json{{"q", "x"}}, ok("not a web tool"), CacheLife::Kept);

  clock.advance(60s);  // exactly at the web limit: still valid
  EXPECT_TRUE(cache.get("web_search", Json{{"q", "velkor"}}).has_value());
  // The limit is inclusive: age 60 s is a hit and age 61 s a miss.
  clock.advance(1s);
  EXPECT_FALSE(cache.get("web_search", Json{{"q", "velkor"}}).has_value());

  clock.advance(239s);  // 300 s after storing
  EXPECT_TRUE(cache.get("file_read", read_args(file)).has_value());
  // The hit at 300 s did not restart the lifetime. Age counts from storing, so 301 s is a miss
  // although the entry was used a second earlier.
  clock.advance(1s);
  EXPECT_FALSE(cache.get("file_read", read_args(file)).has_value());

  clock.advance(48h);
  EXPECT_TRUE(cache.get("Read", Json{{"offset", 3}}).has_value());
  EXPECT_TRUE(cache.get("Edit", Json{{"path", 42}}).has_value());
  EXPECT_TRUE(cache.get("web", Json{{"q", "x"}}).has_value());
}

// Covers a file missing when the result is stored and one that disappears afterwards. In the first
// case the file is missing at both set and get, and two failed looks at it must not count as
// "unchanged".
TEST_F(ToolCacheTest, EntryForUnexaminableFileIsNeverReturned) {
  ToolCache cache(store, kToolCacheCapacity, clock);
  const auto missing = dir / "missing.txt";
  cache.set("Read", read_args(missing), ok("?"), CacheLife::File);
  EXPECT_EQ(cache.get("Read", read_args(missing)), std::nullopt);
  dir.write("missing.txt", "now here");
  cache.set("Read", read_args(missing), ok("?"), CacheLife::File);
  fs::remove(missing);
  EXPECT_EQ(cache.get("Read", read_args(missing)), std::nullopt);
}

// Capacity is 3. From oldest to newest the loop leaves 0, 1, 2, and reading 0 makes that 1, 2, 0.
// Storing 3 then pushes out 1, while 0, 2 and 3 are still answered. Without the read, 0 would have
// been the one to go.
TEST_F(ToolCacheTest, EvictsLeastRecentlyUsedAtCapacity) {
  ToolCache cache(store, 3, clock);
  auto args = [](int i) { return Json{{"n", i}}; };
  for (int i = 0; i < 3; ++i) cache.set("Glob", args(i), ok(std::to_string(i)), CacheLife::Kept);
  ASSERT_TRUE(cache.get("Glob", args(0)).has_value());  // 0 becomes most recent; 1 is now the oldest
  cache.set("Glob", args(2), ok("2 again"), CacheLife::Kept);             // replacing changes nothing in the order
  EXPECT_EQ(cache.size(), 3u);
  cache.set("Glob", args(3), ok("3"), CacheLife::Kept);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.get("Glob", args(1)).has_value());
  EXPECT_EQ(cache.get("Glob", args(2)), ok("2 again"));
  EXPECT_TRUE(cache.get("Glob", args(0)).has_value());
  EXPECT_TRUE(cache.get("Glob", args(3)).has_value());
}

// Lower-cases, turns backslashes into slashes and strips all trailing slashes, so "/" becomes the
// empty string. Case mapping is Unicode-aware and can change the length: "İ" becomes "i" plus a
// combining dot, which a byte-wise tolower could not produce.
TEST(ToolCachePaths, NormalizeIgnoresCaseAndSeparatorStyle) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Work\\Src\\", "c:/work/src"}, {"/", ""}, {"/Tmp/ÄÖ/Σ", "/tmp/äö/σ"}, {"İ", "i\u0307"}, {"a//", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

TEST_F(ToolCacheTest, InvalidateRemovesThePathAndEverythingInside) {
  ToolCache cache(store, kToolCacheCapacity, clock);
  const char* paths[] = {"c:/work/src", "C:/work/src/main.rs", "c:/work/srcx/a.txt", "/etc/hosts"};
  for (const char* p : paths) cache.set("Read", Json{{"path", p}}, ok(p), CacheLife::File);
  // Has the same path argument as the first Read but is stored as Kept. Invalidation goes by the
  // file an entry is bound to, not by the text of its arguments, so this one has to survive both
  // calls below.
  cache.set("Glob", Json{{"path", "c:/work/src"}}, ok("unbound"), CacheLife::Kept);
  ASSERT_EQ(cache.size(), 5u);

  // Normalizes to c:/work/src and removes that entry and src/main.rs, taking 5 entries to 3. The
  // entry under srcx stays, because a match must end at the path's end or at a slash, not in the
  // middle of a name.
  cache.invalidate("C:\\Work\\Src\\");
  EXPECT_EQ(cache.size(), 3u);
  // Normalizes to an empty prefix, which matches paths that begin with a slash. /etc/hosts goes,
  // leaving the c:/work/srcx entry and the unbound Glob.
  cache.invalidate("/");
  EXPECT_EQ(cache.size(), 2u) << "\"/\" removes every absolute path";
  EXPECT_TRUE(cache.get("Glob", Json{{"path", "c:/work/src"}}).has_value());
}

TEST_F(ToolCacheTest, PersistsPrivatelyAndLoadsBack) {
  const auto file = dir.write("a.txt", "hello");
  {
    ToolCache cache(store, kToolCacheCapacity, clock);
    cache.set("Read", read_args(file), ok("hello"), CacheLife::File);
    // Failed results are cached and saved like successful ones, error text included.
    cache.set("Glob", Json{{"pattern", "*"}}, ToolResult::failure("nope"), CacheLife::Kept);
    ASSERT_TRUE(cache.persist().has_value());
    // Exactly read and write for the owner. Cached output can hold file contents, so group and
    // others get no access.
    EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const Json saved = Json::parse(testing::read_file(store));
    ASSERT_EQ(saved.size(), 2u);
    // Added after the explicit persist, so it can reach the file only through the destructor. The
    // block has to close before the load below.
    cache.set("web_fetch", Json{{"url", "u"}}, ok("page"), CacheLife::Web);
  }  // the destructor saves the third entry
  // The clock has not moved, so even the web entry, which has the shortest lifetime, is still
  // valid after loading.
  ToolCache loaded(store, kToolCacheCapacity, clock);
  ASSERT_TRUE(loaded.load().has_value());
  EXPECT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded.get("Read", read_args(file)), ok("hello"));
  EXPECT_EQ(loaded.get("Glob", Json{{"pattern", "*"}}), ToolResult::failure("nope"));
  EXPECT_EQ(loaded.get("web_fetch", Json{{"url", "u"}}), ok("page"));
}

// A file read while it was an ordinary one, then made another name (a hard link) of a key in ~/.ssh: its
// result is not answered any more, a cache file saved before holds it no longer once saved again, and a
// new read of it is not kept. Nothing about the file itself changed.
TEST(ToolCacheKept, AResultOfAKeptFileIsNeitherAnsweredNorKeptInTheFile) {
  testing::TempHome home;
  FakeClock clock;
  const fs::path store = home.root() / "tool_cache.json";
  const fs::path file = home.dir().write("work/deploy_key", "key-body");
  const Json args{{"path", file.string()}};
  {
    // Lives in its own block so that its destructor's save is over before the hard link exists and
    // cannot overwrite the store later in the test.
    ToolCache cache(store, kToolCacheCapacity, clock);
    cache.set("Read", args, ok("key-body"), CacheLife::File);
    ASSERT_TRUE(cache.persist().has_value());
  }
  // Shows that the body really reached the disk. Without this, the last check of the test would
  // pass even if nothing had ever been saved.
  ASSERT_NE(testing::read_file(store).find("key-body"), std::string::npos);
  fs::create_directories(home.home() / ".ssh");
  // Adds a second name for the same inode. The path in the arguments, the contents, the size and
  // the modification time stay as they were, so a comparison of those alone would still call the
  // entry fresh.
  fs::create_hard_link(file, home.home() / ".ssh/id_deploy");

  ToolCache loaded(store, kToolCacheCapacity, clock);
  ASSERT_TRUE(loaded.load().has_value());
  EXPECT_EQ(loaded.get("Read", args, CacheLife::File), std::nullopt);
  loaded.set("Read", args, ok("key-body"), CacheLife::File);
  EXPECT_EQ(loaded.get("Read", args, CacheLife::File), std::nullopt);
  ASSERT_TRUE(loaded.persist().has_value());
  EXPECT_EQ(testing::read_file(store).find("key-body"), std::string::npos) << testing::read_file(store);
}

// A search over a folder holds while the folder's digest is the one it was stored with; it is not saved,
// and one saved by an older version (kept without any binding) is never answered.
TEST_F(ToolCacheTest, AFolderSearchHoldsOnlyWhileItsFolderDigestDoes) {
  const Json args{{"pattern", "needle"}, {"path", (dir / "src").string()}};
  std::uint64_t digest = 1;
  int walks = 0;
  {
    ToolCache older(store, kToolCacheCapacity, clock);
    // Stored as Kept to produce an entry with no digest. The destructor writes it to the store at
    // the end of the block, ready for the load below.
    older.set("Grep", args, ok("stale hit"), CacheLife::Kept);
  }
  ToolCache cache(store, kToolCacheCapacity, clock);
  ASSERT_TRUE(cache.load().has_value());
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("Grep", args, CacheLife::Tree), std::nullopt) << "an entry without a digest cannot prove its folder";

  cache.set("Grep", args, ok("a hit"), CacheLife::Tree);
  EXPECT_EQ(cache.get("Grep", args, CacheLife::Tree), std::nullopt) << "no digest: not answered from the cache";
  // The callback captures digest and walks by reference. Both are declared before the cache, so
  // they outlive it, including the save in its destructor.
  cache.digest_trees_with([&](CacheLife walk, const fs::path& root) -> std::optional<std::uint64_t> {
    ++walks;
    EXPECT_EQ(walk, CacheLife::Tree);
    EXPECT_EQ(root, dir / "src");
    return digest;
  });
  cache.set("Grep", args, ok("a hit"), CacheLife::Tree);
  EXPECT_EQ(cache.get("Grep", args, CacheLife::Tree), ok("a hit"));
  clock.advance(24h);
  EXPECT_EQ(cache.get("Grep", args, CacheLife::Tree), ok("a hit"));
  ASSERT_TRUE(cache.persist().has_value());
  // The file is rewritten as an empty array, so the "stale hit" saved earlier is gone as well: the
  // newer set replaced it under the same key.
  EXPECT_EQ(Json::parse(testing::read_file(store)).size(), 0u) << "the digest is not stored, nor the entry";
  digest = 2;
  EXPECT_EQ(cache.get("Grep", args, CacheLife::Tree), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
  // One walk for the set made with the callback in place and one for each of the three gets after
  // it. Saving does not walk the folder.
  EXPECT_EQ(walks, 4);
}

// A comparison of two files holds while both are unchanged; it is not saved (one file's stamp is all the
// store keeps), and one saved without its files by an older version is never answered.
TEST_F(ToolCacheTest, AComparisonHoldsWhileBothOfItsFilesDo) {
  const auto a = dir.write("a.txt", "one");
  const auto b = dir.write("b.txt", "two");
  const Json args{{"original_path", a.string()}, {"modified_path", b.string()}};
  // Names the arguments that hold file paths, since neither is called "path". The same list goes
  // to set and get; the older entry was stored without it and so is bound to no file.
  const std::vector<std::string> file_args{"original_path", "modified_path"};
  {
    ToolCache older(store, kToolCacheCapacity, clock);
    older.set("Diff", args, ok("old diff"), CacheLife::File);
  }
  ToolCache cache(store, kToolCacheCapacity, clock);
  ASSERT_TRUE(cache.load().has_value());
  EXPECT_EQ(cache.get("Diff", args, CacheLife::File, file_args), std::nullopt);

  cache.set("Diff", args, ok("diff"), CacheLife::File, file_args);
  EXPECT_EQ(cache.get("Diff", args, CacheLife::File, file_args), ok("diff"));
  ASSERT_TRUE(cache.persist().has_value());
  EXPECT_EQ(Json::parse(testing::read_file(store)).size(), 0u);
  // Only b.txt changes, from 3 to 11 bytes. A check of the first file alone would still answer
  // with the old comparison.
  dir.write("b.txt", "two, longer");
  EXPECT_EQ(cache.get("Diff", args, CacheLife::File, file_args), std::nullopt) << "the second file changed";

  cache.set("Diff", args, ok("diff"), CacheLife::File, file_args);
  cache.invalidate(a.string());
  EXPECT_EQ(cache.size(), 0u) << "a write of either file drops it";
  cache.set("Diff", args, ok("diff"), CacheLife::File, file_args);
  // One second past the limit. Both files are unchanged here, so age alone ends the entry: being
  // bound to two files does not exempt it from the file lifetime.
  clock.advance(std::chrono::seconds(kFileToolTtlSecs + 1));
  EXPECT_EQ(cache.get("Diff", args, CacheLife::File, file_args), std::nullopt);
}

TEST_F(ToolCacheTest, FailedSavesNameTheStepThatFailed) {
  {
    // The folder does not exist, so the save already fails at the temporary file. The destructor
    // tries once more at the end of the block, and that failure has to stay silent.
    ToolCache cache(dir / "missing-folder/tool_cache.json", kToolCacheCapacity, clock);
    cache.set("Glob", Json{{"pattern", "*"}}, ok("x"), CacheLife::Kept);
    auto saved = cache.persist();
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with("write cache tmp: ")) << saved.error();
  }
  // A folder in the store file's place: the temporary file is written but cannot be renamed over it.
  fs::create_directories(store / "occupied");
  ToolCache cache(store, kToolCacheCapacity, clock);
  cache.set("Glob", Json{{"pattern", "*"}}, ok("x"), CacheLife::Kept);
  auto saved = cache.persist();
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("rename cache: ")) << saved.error();
  std::size_t leftovers = 0;
  // Counts whatever lies beside the store. The temporary file was created before the rename
  // failed, so persist has to delete it on that path too.
  for (const auto& e : fs::directory_iterator(store.parent_path())) leftovers += e.path() != store ? 1 : 0;
  EXPECT_EQ(leftovers, 0u) << "no temporary file is left behind";
  fs::remove_all(store);  // the destructor's save may then succeed quietly
}

TEST_F(ToolCacheTest, KeyIsWrittenAsNumberInTheFile) {
  ToolCache cache(store, kToolCacheCapacity, clock);
  cache.set("Read", Json{{"path", "a.txt"}}, ok("x"), CacheLife::File);
  ASSERT_TRUE(cache.persist().has_value());
  // The key is above 2^53 and not exactly representable as a double, so passing it through
  // floating point would change its last digits. It has to be written and read as an integer.
  EXPECT_NE(testing::read_file(store).find("\"key\": 6659909902209330912,"), std::string::npos);
}

// One bad entry rejects the whole file: load reports the missing field, keeps no entries and
// leaves the file's bytes alone. A store that does not exist is no error, because that is the
// normal first start.
TEST_F(ToolCacheTest, FileMissingARequiredFieldIsRejectedWhole) {
  fs::copy_file(testing::fixture("core/tool_cache_missing_created_at.json"), store);
  const std::string before = testing::read_file(store);
  ToolCache cache(store, kToolCacheCapacity, clock);
  auto loaded = cache.load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("parse cache: "));
  EXPECT_NE(loaded.error().find("missing field `created_at`"), std::string::npos);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(testing::read_file(store), before);

  fs::remove(store);
  EXPECT_TRUE(cache.load().has_value()) << "a missing store file loads nothing";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // load opens the file.
  std::ofstream(store) << R"([{"key":1,"key":2}])";
  EXPECT_NE(cache.load().error().find("duplicate member"), std::string::npos);
}

TEST_F(ToolCacheTest, LoadDropsExpiredEntriesButLeavesTheFile) {
  fs::copy_file(testing::fixture("core/tool_cache_mixed_ages.json"), store);
  const std::string before = testing::read_file(store);
  // Puts the clock 2000 s after the epoch so that the creation times in the fixture give fixed
  // ages.
  FakeClock late(std::chrono::system_clock::time_point(std::chrono::seconds(2000)));
  {
    ToolCache cache(store, kToolCacheCapacity, late);
    ASSERT_TRUE(cache.load().has_value());
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.get("Glob", Json{{"pattern", "*.md"}}), ok("README.md"));
    // Expired entries are dropped from memory only. The file is compared while the cache is still
    // alive, because its destructor can save again.
    EXPECT_EQ(testing::read_file(store), before);
  }
}

// Every call hashes alike here, so only what the entry stored can tell two calls apart.
std::uint64_t colliding_key(std::string_view, std::string_view) { return 42; }

TEST_F(ToolCacheTest, AHitNeedsTheSameToolAndArgumentsNotJustTheSameKey) {
  const Json md = {{"pattern", "*.md"}};
  ToolCache cache(store, kToolCacheCapacity, clock, colliding_key);
  cache.set("Glob", md, ok("README.md"), CacheLife::Kept);
  const struct {
    const char* tool;
    Json args;
  } others[] = {{"Grep", md}, {"Glob", Json{{"pattern", "*.txt"}}}, {"Glob", Json::object()}};
  for (const auto& other : others) {
    EXPECT_EQ(cache.get(other.tool, other.args), std::nullopt) << other.tool << " " << dump_compact(other.args);
  }
  // The mismatched lookups above must not evict the entry they collided with. Unlike a stale
  // entry, it is still valid for its own call.
  EXPECT_EQ(cache.get("Glob", md), ok("README.md"));

  cache.set("Grep", md, ok("notes.md:1"), CacheLife::Kept);  // the same key: the newer call's entry takes it
  EXPECT_EQ(cache.get("Glob", md), std::nullopt);
  EXPECT_EQ(cache.get("Grep", md), ok("notes.md:1"));

  ASSERT_TRUE(cache.persist().has_value());
  // Uses the same colliding function, so both lookups still meet at key 42. The refusal of Glob
  // therefore rests on the tool name and arguments read back from the file.
  ToolCache reloaded(store, kToolCacheCapacity, clock, colliding_key);
  ASSERT_TRUE(reloaded.load().has_value());
  EXPECT_EQ(reloaded.get("Glob", md), std::nullopt) << "a stored entry is checked the same way";
  EXPECT_EQ(reloaded.get("Grep", md), ok("notes.md:1"));
}

}  // namespace
}  // namespace velkor
