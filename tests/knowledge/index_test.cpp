#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <sys/stat.h>

#include "../support/child_peak.hpp"
#include "../support/fake_clock.hpp"
#include "../support/temp_env.hpp"
#include "knowledge/commands.hpp"
#include "knowledge/index_engine.hpp"
#include "knowledge/query.hpp"
#include "knowledge/scanner.hpp"
#include "utils/fs.hpp"

namespace velkor::knowledge {
namespace {

FileMeta doc(std::string path, std::string title, std::vector<std::string> tags, std::string body) {
  return FileMeta{std::move(path), std::move(title), std::move(tags), 1, 1, std::move(body)};
}

std::vector<std::string> paths_of(const std::vector<KnowledgeHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.rel_path);
  return out;
}

TEST(Search, ScoresTitleTagsAndCappedBody) {
  FileMap files;
  files["b.md"] = doc("b.md", "budget notes", {"budget"}, "budget, budget and budget");
  std::string many;
  for (int i = 0; i < 25; ++i) many += "budget ";
  files["many.md"] = doc("many.md", "z", {}, many);
  files["word.md"] = doc("word.md", "Budget", {"docs"}, "");
  files["none.md"] = doc("none.md", "other", {"文档"}, std::string(300, 'x'));

  auto hits = search_index(files, {.query = "Budget", .tags = {}, .max_results = 10});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].rel_path, "b.md");
  EXPECT_EQ(Json(hits[0])["score"].dump(), "5.9");
  // 25 body occurrences count as 10: the same as a title match.
  EXPECT_FLOAT_EQ(hits[1].score, 3.0f);
  EXPECT_FLOAT_EQ(hits[2].score, 3.0f);
  EXPECT_TRUE(search_index(files, {.query = " Budget ", .tags = {}, .max_results = 10}).size() == 2);  // not "Budget" alone
  EXPECT_TRUE(search_index(files, {.query = "budget", .tags = {}, .max_results = 0}).empty());

  auto listing = search_index(files, {.query = "  ", .tags = {}, .max_results = 2});
  EXPECT_EQ(paths_of(listing), (std::vector<std::string>{"word.md", "b.md"}));
  EXPECT_EQ(listing[0].score, 0.0f);
  EXPECT_EQ(paths_of(search_index(files, {.query = "", .tags = {"DOCS"}, .max_results = 9})), std::vector<std::string>{"word.md"});
  EXPECT_EQ(paths_of(search_index(files, {.query = "", .tags = {"文档"}, .max_results = 9})), std::vector<std::string>{"none.md"});
  EXPECT_EQ(search_index(files, {.query = "", .tags = {"文档"}, .max_results = 9})[0].snippet, std::string(200, 'x'));
}

class KnowledgeFolderTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return dir.path() / "knowledge"; }
  std::filesystem::path index() const { return dir.path() / "index" / "knowledge_index.json"; }
  std::filesystem::path saved() const { return saved_index_path(index()); }
  void write(const std::string& rel, const std::string& text) { dir.write("knowledge/" + rel, text); }
  velkor::testing::TempDir dir;
};

TEST_F(KnowledgeFolderTest, WalkTakesMarkdownOutsideHiddenFoldersAndSurvivesLinkCycles) {
  write("notes/a.md", "a");
  write("notes/.archive/b.md", "b");
  write("c.MD", "c");
  write(".hidden.md", "h");
  write("x.markdown", "x");
  std::filesystem::create_directory_symlink(root(), root() / "notes" / "loop");
  std::vector<std::string> found;
  for (const auto& p : walk_dir(root())) found.push_back(*relative_path(root(), p));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{".hidden.md", "notes/a.md"}));
}

// Documents that take nothing of the disk and hold the scan forever or fill memory: a pipe named .md (no
// writer: reading it waited for ever), a link to /dev/zero, a sparse file of 3 GiB, and ten sparse files of
// 40 MiB each, within a document's bound but 400 MiB together. The scan ends, within a bound the test
// measures, with the ordinary document, six of the sparse ones (the scan's 256 MiB) and nothing else.
TEST_F(KnowledgeFolderTest, ScanReadsRegularFilesOnlyWithinTheDocumentsAndTheScansBounds) {
  write("a.md", "---\ntitle: A\n---\nalpha");
  ASSERT_EQ(::mkfifo((root() / "pipe.md").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", root() / "zero.md");
  const auto sparse = [&](const std::string& name, std::uintmax_t bytes) {
    std::ofstream(root() / name).close();
    std::filesystem::resize_file(root() / name, bytes);
  };
  sparse("huge.md", std::uintmax_t{3} << 30);
  std::filesystem::create_directories(root() / "s");
  for (int i = 0; i < 10; ++i) sparse(fmt::format("s/{}.md", i), std::uintmax_t{40} << 20);
  const auto cost = velkor::testing::cost_in_child(
      [&] {
        const ScanResult scan = scan_directory(root());
        std::size_t sparse_read = 0;
        for (const auto& [rel, meta] : scan.files) sparse_read += rel.starts_with("s/") ? 1 : 0;
        return fmt::format("{} {} {}", scan.files.size(), scan.files.contains("a.md") ? "a" : "-", sparse_read);
      },
      std::chrono::seconds(120), 1024 * velkor::testing::kMiB);
  ASSERT_TRUE(cost.finished) << (cost.over_memory ? "past its memory bound" : "no answer in time");
  EXPECT_EQ(cost.answer, "7 a 6");
}

TEST_F(KnowledgeFolderTest, EngineLoadsSavesDropsStaleEntriesAndFollowsTheFolder) {
  write("a.md", "---\ntitle: A\ntags: [t, u]\n---\nalpha");
  write("b.md", "---\ntitle: B\ntags: [t]\n---\nbeta");
  {
    IndexEngine engine({root(), index()});
    EXPECT_EQ(engine.all_tags(), (std::vector<std::string>{"t", "u"}));
  }
  auto saved_index = WordIndex::decode(read_file_bytes(saved()).value());
  ASSERT_TRUE(saved_index.has_value()) << saved_index.error().to_string();
  EXPECT_EQ(saved_index->files.size(), 2u);
  EXPECT_EQ(saved_index->tags.at("t").size(), 2u);

  std::filesystem::remove(root() / "a.md");
  write("c.md", "gamma");
  IndexEngine engine({root(), index()});
  // Loaded: a.md is stale and dropped with its tag; c.md only appears after the incremental scan.
  EXPECT_EQ(engine.all_tags(), std::vector<std::string>{"t"});
  EXPECT_EQ(paths_of(engine.search({.query = "", .tags = {}, .max_results = 9})), std::vector<std::string>{"b.md"});
  engine.rescan_modified();
  EXPECT_EQ(paths_of(engine.search({.query = "", .tags = {}, .max_results = 9})), (std::vector<std::string>{"b.md", "c.md"}));
  EXPECT_EQ(WordIndex::decode(read_file_bytes(saved()).value())->files.size(), 2u);
}

// A restart drops what left the folder since the save, whether a folder's listing or a document's own
// lookup shows it: documents removed from a folder of many, a link whose target went, a whole folder, a
// document of a folder of few. It then lists what a full scan of the folder does.
TEST_F(KnowledgeFolderTest, RestartDropsWhatLeftTheFolder) {
  for (int i = 0; i < 12; ++i) write(fmt::format("many/d{}.md", i), fmt::format("doc {}", i));
  write("target.txt", "linked words");
  std::filesystem::create_symlink("../target.txt", root() / "many" / "link.md");
  write("gone/a.md", "a");
  write("gone/b.md", "b");
  write("few/x.md", "x");
  write("few/y.md", "y");
  auto listed = [](IndexEngine& engine) {
    auto paths = paths_of(engine.search({.query = "", .tags = {}, .max_results = 99}));
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  {
    IndexEngine first({root(), index()});
    ASSERT_EQ(listed(first).size(), 17u);
  }
  std::filesystem::remove(root() / "many" / "d3.md");
  std::filesystem::remove(root() / "many" / "d7.md");
  std::filesystem::remove(root() / "target.txt");
  std::filesystem::remove_all(root() / "gone");
  std::filesystem::remove(root() / "few" / "y.md");
  IndexEngine engine({root(), index()});
  IndexEngine scanned({root(), dir.path() / "other" / "knowledge_index.json"});
  EXPECT_EQ(listed(engine), listed(scanned));
  EXPECT_EQ(listed(engine).size(), 11u);
}

// Refreshes follow edits, additions and removals in place; with nothing changed the file is saved again
// with its new time only, unless it is no longer the one this engine wrote, which is then written whole.
TEST_F(KnowledgeFolderTest, RefreshesFollowTheFolderAndSaveEveryTime) {
  write("a.md", "---\ntitle: A\ntags: [t]\n---\nalpha beta");
  write("b.md", "---\ntitle: B\ntags: [u, t]\n---\nbeta gamma");
  velkor::testing::FakeClock clock;
  auto saved_state = [&] {
    auto read = WordIndex::decode(read_file_bytes(saved()).value());
    EXPECT_TRUE(read.has_value());
    return read ? std::make_pair(read->files, read->indexed_at) : std::make_pair(FileMap{}, std::uint64_t{0});
  };
  auto search = [&](IndexEngine& engine, const char* query) { return paths_of(engine.search({.query = query, .tags = {}, .max_results = 9})); };
  {
    IndexEngine engine({root(), index()}, clock);
    const auto [first, first_at] = saved_state();
    for (int round = 0; round < 2; ++round) {
      clock.advance(std::chrono::seconds(5));
      engine.rescan_modified();
      const auto [files, at] = saved_state();
      EXPECT_EQ(files, first);
      EXPECT_EQ(at, first_at + 5 * (round + 1));
    }
    // Removed behind the engine's back: written whole on the next refresh, changed or not.
    std::filesystem::remove(saved());
    engine.rescan_modified();
    EXPECT_EQ(saved_state().first, first);

    write("a.md", "---\ntitle: A2\ntags: [v]\n---\ndelta beta");
    std::filesystem::last_write_time(root() / "a.md", std::filesystem::last_write_time(root() / "a.md") + std::chrono::seconds(3));
    std::filesystem::remove(root() / "b.md");
    write("c.md", "gamma beta delta");
    engine.rescan_modified();
    EXPECT_EQ(search(engine, "beta"), (std::vector<std::string>{"a.md", "c.md"}));
    EXPECT_EQ(search(engine, "delta beta"), std::vector<std::string>{"a.md"});
    EXPECT_TRUE(search(engine, "alpha").empty());
    EXPECT_EQ(engine.all_tags(), std::vector<std::string>{"v"});
    EXPECT_EQ(saved_state().first.size(), 2u);
    EXPECT_EQ(saved_state().first.at("a.md").title, "A2");
  }
  // A restart from the file, then a refresh with nothing changed: the time only.
  IndexEngine again({root(), index()}, clock);
  const auto [files, at] = saved_state();
  clock.advance(std::chrono::seconds(1));
  again.rescan_modified();
  EXPECT_EQ(saved_state(), std::make_pair(files, at + 1));
  EXPECT_EQ(search(again, "gamma beta"), std::vector<std::string>{"c.md"});
}

// The bodies come with the saved file's one read: a file rewritten in place after the restart (here cut
// short and filled with other bytes) changes nothing the engine answers; the next refresh writes it whole.
TEST_F(KnowledgeFolderTest, SavedFileChangedAfterTheRestartChangesNoAnswer) {
  for (int i = 0; i < 30; ++i) write(fmt::format("d{}.md", i), fmt::format("---\ntitle: Doc {}\ntags: [t{}]\n---\nalpha beta {} 知识 {}", i, i % 3, i, i % 4 == 0 ? "gamma" : "delta"));
  { IndexEngine first({root(), index()}); }
  IndexEngine engine({root(), index()});
  const std::vector<QueryRequest> queries = {{"alpha", {}, 5}, {"gamma", {}, 30}, {"知识", {"t1"}, 4}, {"a b", {}, 3}, {"", {}, 30}};
  std::vector<std::vector<KnowledgeHit>> before;
  for (const auto& q : queries) before.push_back(engine.search(q));
  const auto size = std::filesystem::file_size(saved());
  std::filesystem::resize_file(saved(), size / 3);
  {
    std::ofstream out(saved(), std::ios::binary | std::ios::in | std::ios::out);
    out << std::string(size / 3, '\xff');
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto hits = engine.search(queries[i]);
    ASSERT_EQ(hits.size(), before[i].size()) << queries[i].query;
    for (std::size_t h = 0; h < hits.size(); ++h) EXPECT_EQ(Json(hits[h]), Json(before[i][h])) << queries[i].query;
  }
  EXPECT_FALSE(WordIndex::decode(read_file_bytes(saved()).value()).has_value());
  engine.rescan_modified();
  ASSERT_TRUE(WordIndex::decode(read_file_bytes(saved()).value()).has_value());
  IndexEngine again({root(), index()});
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(paths_of(again.search(queries[i])), paths_of(before[i])) << queries[i].query;
}

// A saved file of the earlier form (its documents then stood with their bodies) is not read: the folder is
// scanned and the file written anew in the current form.
TEST_F(KnowledgeFolderTest, EarlierSavedFormIsRebuiltFromTheFolder) {
  write("a.md", "---\ntitle: Now\n---\nalpha from the folder");
  { IndexEngine first({root(), index()}); }
  std::string earlier = read_file_bytes(saved()).value();
  const std::uint32_t four = 4;
  std::memcpy(earlier.data() + 8, &four, sizeof four);  // the version, after the magic
  ASSERT_TRUE(write_file_atomic(saved(), earlier));
  ASSERT_FALSE(WordIndex::decode(earlier).has_value());
  IndexEngine engine({root(), index()});
  const auto hits = engine.search({.query = "alpha", .tags = {}, .max_results = 9});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "Now");
  EXPECT_TRUE(WordIndex::decode(read_file_bytes(saved()).value()).has_value());
}

TEST_F(KnowledgeFolderTest, UnreadableOrOtherVersionIndexFiles) {
  write("a.md", "alpha");
  std::filesystem::create_directories(index().parent_path());
  for (const char* text : {"{\"version\":1,\"files\":{},\"tags\":{}}", "{\"version\":1,", "[]"}) {
    ASSERT_TRUE(write_file_atomic(index(), text));
    IndexEngine engine({root(), index()});
    EXPECT_EQ(engine.search({.query = "", .tags = {}, .max_results = 9}).size(), 1u) << text;
    EXPECT_TRUE(WordIndex::decode(read_file_bytes(saved()).value()).has_value()) << "rewritten whole after " << text;
    EXPECT_FALSE(std::filesystem::exists(index())) << text;
  }
  PersistentIndex seven;
  seven.version = 7;
  seven.files["a.md"] = doc("a.md", "kept", {}, "");
  ASSERT_TRUE(write_file_atomic(index(), encode_index(seven)));
  IndexEngine engine({root(), index()});
  EXPECT_EQ(engine.search({.query = "", .tags = {}, .max_results = 9})[0].title, "kept");
}

TEST_F(KnowledgeFolderTest, Commands) {
  write("notes/a.md", "---\ntitle: Alpha\ntags: [docs]\n---\n" + std::string(300, 'a'));
  write("b.md", "---\ntitle: Beta\n---\nbeta body");
  write("other.txt", "not markdown");
  dir.write("outside.md", "keep me");
  std::filesystem::create_directories(root() / "folder");
  auto commands = std::make_shared<KnowledgeCommands>(root(), dir.path() / "index");
  CommandRegistry registry;
  register_knowledge_commands(registry, commands);
  auto call = [&](const char* name, Json args = Json::object()) { return registry.invoke(name, args); };

  auto listed = call("list_knowledge");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["title"], "Alpha");
  EXPECT_EQ((*listed)[0]["snippet"].get<std::string>().size(), 200u);
  EXPECT_TRUE(std::filesystem::exists(saved()));

  EXPECT_EQ(call("search_knowledge", {{"query", "beta"}})->size(), 1u);
  EXPECT_EQ(call("search_knowledge", {{"query", ""}, {"tags", {"DOCS"}}})->size(), 1u);
  EXPECT_EQ(*call("list_knowledge_tags"), Json{"docs"});

  write("c.md", "gamma");
  EXPECT_EQ(call("list_knowledge")->size(), 3u);

  EXPECT_EQ(call("delete_knowledge", {{"relPath", "../outside.md"}}).error(), "路径越权拒绝");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "outside.md"));
  EXPECT_TRUE(call("delete_knowledge", {{"relPath", "missing.md"}}).error().starts_with("无法解析路径: "));
  EXPECT_TRUE(call("delete_knowledge", {{"relPath", "folder"}}).error().starts_with("删除失败: "));
  std::filesystem::create_symlink(dir.path() / "outside.md", root() / "link.md");
  EXPECT_EQ(call("delete_knowledge", {{"relPath", "link.md"}}).error(), "路径越权拒绝");
  EXPECT_EQ(*call("delete_knowledge", {{"relPath", "other.txt"}}), true);
  EXPECT_EQ(*call("delete_knowledge", {{"relPath", "notes/a.md"}}), true);
  EXPECT_FALSE(std::filesystem::exists(root() / "notes/a.md"));
  EXPECT_EQ(call("list_knowledge")->size(), 3u);  // b.md, c.md and the refused link
  EXPECT_EQ(*call("list_knowledge_tags"), Json::array());

  // The items list is always empty, whatever the category; the category itself is required.
  for (const char* category : {"skills", "", "notes"}) EXPECT_EQ(*call("get_knowledge_items", {{"category", category}}), Json::array());
  EXPECT_FALSE(call("get_knowledge_items").has_value());
  EXPECT_FALSE(call("get_knowledge_items", {{"category", 3}}).has_value());
}

// Search arguments: only a query gives at most ten hits over every tag; a null tag list is no tag list; a
// negative or fractional limit is refused before the index is asked.
TEST_F(KnowledgeFolderTest, SearchArgumentDefaults) {
  for (int i = 0; i < 12; ++i) write(fmt::format("n{}.md", i), fmt::format("---\ntags: [t{}]\n---\nshared words", i % 2));
  CommandRegistry registry;
  register_knowledge_commands(registry, std::make_shared<KnowledgeCommands>(root(), dir.path() / "index"));
  EXPECT_EQ(registry.invoke("search_knowledge", {{"query", "shared"}})->size(), 10u);
  EXPECT_EQ(registry.invoke("search_knowledge", {{"query", "shared"}, {"tags", nullptr}, {"maxResults", nullptr}})->size(), 10u);
  EXPECT_EQ(registry.invoke("search_knowledge", {{"query", "shared"}, {"tags", {"t1"}}, {"maxResults", 20}})->size(), 6u);
  for (const Json& bad : {Json(-1), Json(2.5), Json("3")}) {
    EXPECT_FALSE(registry.invoke("search_knowledge", {{"query", "shared"}, {"maxResults", bad}}).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velkor::knowledge
