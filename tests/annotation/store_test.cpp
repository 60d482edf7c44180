/*
 * Runs the annotation file and the store built on it against real files in a temporary folder,
 * with a fake clock so that timestamps compare exactly. AnnotationStore works through
 * AnnotationFile, which keeps a cache in front of annotations.json, so the tests look at results
 * both through the objects and straight from the disk. A file that is missing or does not load is
 * answered with a fallback list, and the kind of failure decides what the next save does to the
 * old bytes. Later tests cover adding, updating, removing and searching, also from several
 * threads.
 */
#include "annotation/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "../support/fake_clock.hpp"
#include "../support/file_mode.hpp"
#include "../support/temp_env.hpp"
#include "annotation/presets.hpp"
#include "support/log_capture.hpp"
#include "utils/data_folder.hpp"

namespace velkor::annotation {
namespace {

namespace fs = std::filesystem;
using velkor::testing::fixture;
using velkor::testing::read_file;

// Has to equal the preset's keyword byte for byte: lookups by keyword are exact, and the seeded
// list is compared with it.
constexpr const char* kBuiltinKeyword = "外部 Agent 平台";

class AnnotationFileTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir.path() / "annotations" / "annotations.json"; }
  // Writes past `file` and `store`, so a list they have already cached stays as it was.
  void put(std::string_view content) const { dir.write("annotations/annotations.json", content); }
  // Parses the file afresh on each call and so shows what was really saved, not what the cache
  // holds.
  Json on_disk() const { return Json::parse(read_file(path())); }

  // The order of these members matters: `file` calls path(), which reads `dir`, and takes `clock`,
  // and `store` takes `file`. Members are built in the order of declaration, so moving `dir` or
  // `clock` below `file` would use them before they exist.
  velkor::testing::TempDir dir;
  velkor::testing::FakeClock clock;
  AnnotationFile file{path(), clock};
  AnnotationStore store{file};
};

// Keeps order and duplicates, so comparing its result also checks the positions of the annotations
// and that none appears twice.
std::vector<std::string> keywords_of(const std::vector<Annotation>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.keyword);
  return out;
}

// ---- loading and saving ------------------------------------------------------------------------------------

TEST_F(AnnotationFileTest, FirstUseSeedsTheFileWithTheBuiltIn) {
  const auto list = file.load_all();
  EXPECT_EQ(keywords_of(list), std::vector<std::string>{kBuiltinKeyword});
  // Compared as raw text because parsing would hide the indentation and the order of the keys. The
  // time is the fake clock's starting value.
  const std::string text = read_file(path());
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"metadata\": {\n    \"updated_at\": \"2023-11-14T22:13:20Z\",\n"
                               "    \"count\": 1\n  },\n  \"annotations\": [\n"))
      << text;
  EXPECT_FALSE(text.ends_with("\n"));
  // Each call for the presets makes new ids, so this holds only if the list returned and the list
  // written come from the same call.
  EXPECT_EQ(on_disk()["annotations"][0]["id"], list[0].id);
}

TEST(AnnotationFileModes, FreshFolderAndFileArePrivateUnderTheUsualUmask) {
  velkor::testing::TempDir dir;
  velkor::testing::FakeClock clock;
  // Under 022 a plainly created folder would get 0755 and a file 0644. The 0700 and 0600 below can
  // therefore only come from modes the code sets itself.
  velkor::testing::ScopedUmask umask(022);
  const fs::path path = dir.path() / ".velkor/annotations/annotations.json";
  AnnotationFile file(path, clock);
  ASSERT_FALSE(file.load_all().empty());
  EXPECT_EQ(velkor::testing::file_mode(dir.path() / ".velkor"), 0700u);
  EXPECT_EQ(velkor::testing::file_mode(path.parent_path()), 0700u);
  EXPECT_EQ(velkor::testing::file_mode(path), 0600u);
}

TEST_F(AnnotationFileTest, OldFileIsReadLenientlyAndNormalisedOnSave) {
  put(read_file(fixture("annotation/legacy.json")));
  auto list = file.load_all();
  ASSERT_EQ(keywords_of(list), (std::vector<std::string>{"部署", "Cursor"}));
  EXPECT_EQ(list[0].group, "custom");
  ASSERT_TRUE(file.save_all(std::move(list)));
  // A comparison of whole files: any change to key order, defaults or indentation in the saved
  // form needs a new golden file.
  EXPECT_EQ(read_file(path()), read_file(fixture("annotation/legacy.saved.golden.json")));
}

TEST_F(AnnotationFileTest, FileWithoutAListHoldsNoAnnotations) {
  // The count of 3 is not believed and the built-in is not added: seeding is for a missing file,
  // not for one that holds no list.
  put(R"({"version":1,"metadata":{"updated_at":"2024-01-01T00:00:00Z","count":3}})");
  EXPECT_TRUE(file.load_all().empty());
}

TEST_F(AnnotationFileTest, SaveEmptiesTheCacheAndTheNextReadFillsIt) {
  // The save must leave the cache empty rather than filled with "a"; otherwise the read below
  // would answer "a" and miss the replaced file.
  ASSERT_TRUE(file.save_all({Annotation::create("a", "d", {}, {}, "custom", false, 0, clock)}));
  // Changed behind the store's back: the read after a save sees it...
  auto b = Annotation::create("b", "d", {}, {}, "custom", false, 0, clock);
  put(dump_pretty(AnnotationStoreData{1, {}, {b}}));
  EXPECT_EQ(keywords_of(file.load_all()), std::vector<std::string>{"b"});
  // ...and the next read is served from the cache.
  put(dump_pretty(AnnotationStoreData{1, {}, {}}));
  // The disk now holds an empty list, yet "b" comes back: a filled cache is not checked against
  // the file.
  EXPECT_EQ(keywords_of(file.load_all()), std::vector<std::string>{"b"});
}

TEST_F(AnnotationFileTest, UnparsableFileServesPresetsAndIsKeptAsBakBeforeTheFirstSave) {
  const std::string original = read_file(fixture("annotation/missing_created_at.json"));
  put(original);
  const auto served = file.load_all();
  EXPECT_EQ(keywords_of(served), std::vector<std::string>{kBuiltinKeyword});
  EXPECT_EQ(read_file(path()), original);  // reading writes nothing
  // The copy belongs to the first save, not to the failed read, so a program that only reads
  // leaves the folder as it found it.
  EXPECT_FALSE(fs::exists(path().string() + ".bak"));

  // The add starts from the presets served above and replaces the file, so the old bytes have to
  // be copied before the write or they would be lost.
  ASSERT_TRUE(store.add("new", "d", {}, {}, {}, {}, {}, {}));
  EXPECT_EQ(read_file(path().string() + ".bak"), original);
  EXPECT_EQ(keywords_of(file.load_all()), (std::vector<std::string>{kBuiltinKeyword, "new"}));

  // Once the file reads again, later saves leave the kept copy alone.
  ASSERT_TRUE(store.add("newer", "d", {}, {}, {}, {}, {}, {}));
  // A second copy made here would put the already repaired file over the only remaining original.
  EXPECT_EQ(read_file(path().string() + ".bak"), original);
}

// An annotation rides in the prompts and the whole file is rewritten on every change: values past their
// size are refused on adding and on changing, and nothing is written.
TEST_F(AnnotationFileTest, ValuesPastTheirSizeAreRefusedAndNothingIsWritten) {
  ASSERT_TRUE(store.add("kept", "d", {}, {}, {}, {}, {}, {}));
  const std::string before = read_file(path());
  const std::string huge(10 << 20, 'x');
  // One more than the 64 tags that the last line of this test shows to be accepted.
  const std::vector<std::string> many(65, "t");
  struct Case {
    const char* what;
    std::expected<Annotation, std::string> answer;
  };
  // The five calls run while this array is filled, one after the other, so each refusal has
  // happened before the loop looks at the first answer and before the file is compared.
  const Case cases[] = {
      {"description", store.add("big", huge, {}, {}, {}, {}, {}, {})},
      {"keyword", store.add(std::string(201, 'k'), "d", {}, {}, {}, {}, {}, {})},
      {"tags", store.add("many", "d", {}, {}, many, {}, {}, {})},
      {"path", store.add("long", "d", {}, {std::string(1025, 'p')}, {}, {}, {}, {})},
      {"update", store.update("kept", huge, {}, {}, {}, {})},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.answer) << c.what;
    EXPECT_NE(c.answer.error().find("at most"), std::string::npos) << c.answer.error();
  }
  EXPECT_EQ(read_file(path()), before);
  // The limits include their end values: 8000 characters and 64 tags still pass. The text is plain
  // ASCII, so bytes and characters count the same here.
  ASSERT_TRUE(store.add("edge", std::string(8000, 'd'), {}, {}, std::vector<std::string>(64, "t"), {}, {}, {}));
}

TEST_F(AnnotationFileTest, FileThatIsNotUtf8ServesAnEmptyListAndIsKeptAsBak) {
  // The byte 0xFF occurs nowhere in valid UTF-8. Unlike the file that fails to parse, this one is
  // answered with an empty list, not the presets, which is why "only" stands alone after the add.
  const std::string original = "{\"version\":1,\"annotations\":[\"\xff\xfe\"]}";
  put(original);
  EXPECT_TRUE(file.load_all().empty());
  ASSERT_TRUE(store.add("only", "d", {}, {}, {}, {}, {}, {}));
  EXPECT_EQ(read_file(path().string() + ".bak"), original);
  EXPECT_EQ(keywords_of(file.load_all()), std::vector<std::string>{"only"});
}

TEST_F(AnnotationFileTest, EachFallbackIsLoggedWithItsOwnText) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    const char* level;
    const char* starts;
    const char* ends;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "INFO", "[AnnotationStore] initialized with 1 built-in annotations", ""},
      {"unparsable", read_file(fixture("annotation/missing_created_at.json")), "WARN", "[AnnotationStore] parse error: ",
       ". Falling back to defaults."},
      {"not-utf8", std::string("{\"version\":1,\"x\":\"\xff\"}"), "WARN", "[AnnotationStore] read error: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so the "missing" case really finds no file and no case sees what
    // another one wrote.
    const fs::path p = dir.path() / c.name / "annotations.json";
    if (c.content) dir.write(std::string(c.name) + "/annotations.json", *c.content);
    // Has to exist before load_all, or the line under test would be logged unseen.
    velkor::testing::LogCapture logs;
    // A new object with an empty cache; one that had already loaded would answer without touching
    // the file or logging.
    AnnotationFile own(p, clock);
    own.load_all();
    const auto lines = logs.matching("[AnnotationStore]");
    // Exactly one line: a fallback that also logged another one's text would fail here.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    const std::string expected_start = std::string(c.level) + " " + c.starts;
    EXPECT_TRUE(lines[0].starts_with(expected_start)) << lines[0];
    // An empty `ends` matches any line, so only the parse error has its ending checked.
    EXPECT_TRUE(lines[0].ends_with(c.ends)) << lines[0];
  }
}

// A plain file in the folder's place blocks the write for any user, whereas permission bits would
// not stop root. Errors must reach the caller of add, update and save_all, while reading goes on
// with the presets.
TEST_F(AnnotationFileTest, FailedWritesAreReportedAndNothingIsPretendedSaved) {
  // The folder cannot be created: a file stands where it should be.
  dir.write("annotations", "not a folder");
  EXPECT_EQ(keywords_of(file.load_all()), std::vector<std::string>{kBuiltinKeyword});  // served, though unsaved
  auto added = store.add("x", "d", {}, {}, {}, {}, {}, {});
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("failed to save annotations: ")) << added.error();
  EXPECT_FALSE(store.remove(kBuiltinKeyword));
  auto updated = store.update(kBuiltinKeyword, "changed", {}, {}, {}, {});
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().starts_with("failed to save annotations: ")) << updated.error();
  EXPECT_FALSE(file.save_all({}));
  EXPECT_EQ(read_file(dir.path() / "annotations"), "not a folder");
}

TEST_F(AnnotationFileTest, AFileThatCannotBeReadIsNeverReplaced) {
  fs::create_directories(path());  // a folder where the file should be: it exists but cannot be read
  // The inner folder would vanish if a save cleared the path to make room for its file.
  fs::create_directories(path() / "keep-me");
  // An empty list, not the presets: the path exists, so this is no first use and nothing may be
  // seeded over it.
  EXPECT_TRUE(file.load_all().empty());
  auto added = store.add("x", "d", {}, {}, {}, {}, {}, {});
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().find("cannot be read, so it is not replaced"), std::string::npos) << added.error();
  EXPECT_TRUE(fs::is_directory(path() / "keep-me"));
}

TEST(AnnotationStorePath, FollowsTheOsDataDirectoryThenHomeThenUserProfile) {
  velkor::testing::TempHome home;
  struct Case {
    std::optional<std::string> xdg, home_dir, userprofile;
    std::string expected_base;
  };
  const std::string h = home.home().string();
  const std::string share = h + "/.local/share";
  // An absolute XDG_DATA_HOME wins. A relative one is passed over for HOME, which gives
  // `.local/share/velkor`. USERPROFILE counts only without HOME and then gets a `.velkor` folder
  // directly; with none of them set the path starts at the working directory.
  const Case cases[] = {
      {"/x/data", h, std::nullopt, "/x/data/velkor"},
      {std::nullopt, h, "/ignored", share + "/velkor"},
      {"relative/not/used", h, std::nullopt, share + "/velkor"},
      {std::nullopt, std::nullopt, "/u", "/u/.velkor"},
      {std::nullopt, std::nullopt, std::nullopt, "./.velkor"},
  };
  // Stays set through the whole test, so each expected path also shows that this variable has no
  // say in where annotations lie.
  home.env().set("VELKOR_DATA_DIR", "/must/not/matter");
  for (const auto& c : cases) {
    home.env().set("XDG_DATA_HOME", c.xdg);
    home.env().set("HOME", c.home_dir);
    home.env().set("USERPROFILE", c.userprofile);
    EXPECT_EQ(resolve_store_path(*DataFolder::from_environment()), fs::path(c.expected_base) / "annotations" / "annotations.json")
        << c.expected_base;
  }
  // Annotations an older version kept in `.velkor` of the OS data directory are read there until the new
  // folder exists.
  home.env().set("XDG_DATA_HOME", std::nullopt);
  // The last row of the loop left HOME unset, so it has to be given again.
  home.env().set("HOME", h);
  fs::create_directories(share + "/.velkor/annotations");
  EXPECT_EQ(resolve_store_path(*DataFolder::from_environment()), fs::path(share) / ".velkor" / "annotations" / "annotations.json");
  // With both folders present the new one wins, even though it holds no annotations.json yet.
  fs::create_directories(share + "/velkor/annotations");
  EXPECT_EQ(resolve_store_path(*DataFolder::from_environment()), fs::path(share) / "velkor" / "annotations" / "annotations.json");
}

// ---- operations --------------------------------------------------------------------------------------------

TEST_F(AnnotationFileTest, AddRequiresKeywordAndDescriptionAndTouchesNothingOtherwise) {
  // std::pair deduces `const char*` for each literal whatever its length, so the two pairs have
  // one type and can share a list.
  for (auto [k, d] : {std::pair{"", "d"}, std::pair{"k", ""}}) {
    auto r = store.add(k, d, {}, {}, {}, {}, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "keyword and description are required");
  }
  // No file at all, not even the seeded one: the arguments are checked before the store loads
  // anything.
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(store.add(" ", " ", {}, {}, {}, {}, {}, {}));  // white space counts as content
}

TEST_F(AnnotationFileTest, AddCreatesOrChangesByExactKeyword) {
  // The arguments after the description are keywords, paths, tags, group, priority and memory
  // entry id.
  auto first = store.add("Deploy", "v1", {"ship"}, {"/a"}, {"t"}, "ops", 5, "mem-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->group, "ops");
  EXPECT_EQ(first->priority, 5);
  EXPECT_EQ(first->memory_entry_id, "mem-1");

  // Moves the clock so that a kept created_at and a renewed updated_at can be told apart.
  clock.advance(std::chrono::seconds(3));
  auto changed = store.add("Deploy", "v2", {}, {}, {"t2"}, {}, {}, {});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->id, first->id);
  EXPECT_EQ(changed->created_at, first->created_at);
  EXPECT_EQ(changed->updated_at, first->updated_at + std::chrono::seconds(3));
  EXPECT_EQ(changed->description, "v2");
  EXPECT_TRUE(changed->keywords.empty() && changed->paths.empty());  // an empty list clears
  EXPECT_EQ(changed->tags, std::vector<std::string>{"t2"});
  EXPECT_EQ(changed->group, "ops");  // not given: kept
  EXPECT_EQ(changed->priority, 5);
  EXPECT_EQ(changed->memory_entry_id, "mem-1");

  // Adding compares keywords with their case, unlike searching, so this is a new annotation with
  // default values and not a third change to "Deploy".
  auto other_case = store.add("deploy", "lower", {}, {}, {}, {}, {}, {});
  ASSERT_TRUE(other_case);
  EXPECT_EQ(other_case->group, "custom");
  EXPECT_EQ(other_case->priority, 0);
  EXPECT_FALSE(other_case->memory_entry_id.has_value());
  EXPECT_EQ(keywords_of(store.list()), (std::vector<std::string>{kBuiltinKeyword, "Deploy", "deploy"}));
  EXPECT_EQ(on_disk()["metadata"]["count"], 3);
}

TEST_F(AnnotationFileTest, AddOnTheBuiltInChangesItAndKeepsItBuiltIn) {
  // The built-in flag, group and priority come from the stored entry, since the call gives none of
  // them.
  auto r = store.add(kBuiltinKeyword, "my own rule", {"Claude"}, {}, {}, {}, {}, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->builtin);
  EXPECT_EQ(r->group, "system");
  EXPECT_EQ(r->priority, 100);
  EXPECT_EQ(store.list().at(0).description, "my own rule");
}

TEST_F(AnnotationFileTest, UpdateChangesOnlyWhatIsGiven) {
  auto missing = store.update("nope", "d", {}, {}, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Annotation 'nope' not found");

  ASSERT_TRUE(store.add("k", "d", {"kw"}, {"/p"}, {"t"}, "g", 1, "m"));
  // Index 1, because the first add on a missing file seeds the built-in at index 0.
  const Json before = on_disk()["annotations"][1];
  clock.advance(std::chrono::milliseconds(1500));
  auto r = store.update("k", {}, {}, {}, {}, 9);
  ASSERT_TRUE(r);
  Json after = on_disk()["annotations"][1];
  EXPECT_EQ(after["priority"], 9);
  EXPECT_EQ(after["updated_at"], "2023-11-14T22:13:21.500Z");
  // Puts back the two values that were meant to change, so that one comparison covers the rest of
  // the record, id and created_at included.
  after["priority"] = before["priority"];
  after["updated_at"] = before["updated_at"];
  EXPECT_EQ(after, before);

  // For paths and tags, `{}` means not given and keeps the old value, while an explicit empty
  // vector is a value and clears the list.
  ASSERT_TRUE(store.update("k", "new", std::vector<std::string>{}, std::vector<std::string>{"x"}, "h", {}));
  const auto k = store.list().at(1);
  EXPECT_EQ(k.description, "new");
  EXPECT_TRUE(k.paths.empty());
  EXPECT_EQ(k.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(k.group, "h");
  EXPECT_EQ(k.keywords, std::vector<std::string>{"kw"});  // not changeable here
}

TEST_F(AnnotationFileTest, RemoveDropsEveryCopyButNeverTheBuiltIn) {
  // Seeds the file first, so there are bytes to compare after the refusal.
  file.load_all();
  const std::string seeded = read_file(path());
  auto refused = store.remove(kBuiltinKeyword);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Annotation '外部 Agent 平台' not found or is built-in");
  EXPECT_EQ(read_file(path()), seeded);

  auto a = Annotation::create("dup", "1", {}, {}, "custom", false, 0, clock);
  auto b = Annotation::create("dup", "2", {}, {}, "custom", false, 0, clock);
  // Saved directly because add changes an existing keyword instead of storing a second copy.
  ASSERT_TRUE(file.save_all({get_builtins(clock)[0], a, b}));
  ASSERT_TRUE(store.remove("dup"));
  EXPECT_EQ(keywords_of(store.list()), std::vector<std::string>{kBuiltinKeyword});
  EXPECT_EQ(store.remove("dup").error(), "Annotation 'dup' not found or is built-in");
}

TEST_F(AnnotationFileTest, SearchMatchesKeywordsBothWaysIgnoringCase) {
  ASSERT_TRUE(store.add("ÄRGER", "umlaut", {}, {}, {}, {}, {}, {}));
  // Holds "cursor" in its description and its tag but not in its keywords, so the queries below
  // would find it if search looked there.
  ASSERT_TRUE(store.add("deploy", "mentions cursor only in the description", {}, {}, {"cursor"}, {}, {}, {}));
  struct Case {
    const char* query;
    std::vector<std::string> found;
  };
  // A hit needs the query to contain a keyword or a keyword to contain the query: "DEPLOY now"
  // contains "deploy", and "CUR" is part of one of the preset's keywords. The "ärger" row needs
  // case folding beyond ASCII. An empty query returns the whole list in stored order.
  const Case cases[] = {
      {"", {kBuiltinKeyword, "ÄRGER", "deploy"}},
      {"please open cUrSoR and fix it", {kBuiltinKeyword}},
      {"CUR", {kBuiltinKeyword}},
      {"ärger", {"ÄRGER"}},
      {"外部 agent", {kBuiltinKeyword}},
      {"DEPLOY now", {"deploy"}},
      {"unrelated", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keywords_of(store.search(c.query)), c.found) << c.query;
}

TEST_F(AnnotationFileTest, ConcurrentChangesDoNotOverwriteEachOther) {
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each add reads the list, changes it and rewrites the file. Unless that is one step under
        // a lock, two threads would start from the same list and one keyword would be lost. The
        // first adds also race to seed the file.
        EXPECT_TRUE(store.add(fmt::format("k{}-{}", t, i), "d", {}, {}, {}, {}, {}, {}));
        store.search("k");
      }
    });
  }
  for (auto& th : threads) th.join();
  // The built-in and 8 * 6 added keywords make 49, in the store's view and, below, on disk.
  EXPECT_EQ(store.list().size(), 1u + kThreads * kEach);
  EXPECT_EQ(on_disk()["annotations"].size(), 1u + kThreads * kEach);
}

}  // namespace
}  // namespace velkor::annotation
