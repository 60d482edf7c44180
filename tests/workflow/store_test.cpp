/*
 * Checks what WorkflowStore leaves on disk, in its cache and in its list, and how these three
 * agree after damage, restarts and concurrent saves. Tests put files in place through the store or
 * by hand with `dir.write`, act on the store, then read the files back or open a second store on
 * the same folder to see what a new start would find. Expected values come from building the same
 * workflow again, so the builders have to give equal results for equal arguments. Time comes from
 * a fake clock, which makes timestamps and backup names predictable. Where a pipe stands in for a
 * file, the work runs under a time bound, because a read from a pipe can block.
 */
#include "workflow/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <atomic>
#include <set>
#include <thread>
#include <tuple>

#include "support/fake_clock.hpp"
#include "support/held_pipe.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"

namespace velkor::workflow {
namespace store_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The name and the command both derive from the id, so two calls with the same id compare equal.
Step tool_step(std::string id) {
  Step s;
  s.id = id;
  s.name = "step " + id;
  s.action = action::Tool{"shell", Json{{"cmd", "echo " + id}}};
  return s;
}

// Steps are numbered from 1: `make_workflow("b", 2)` holds "s1" and "s2". No timestamps are set,
// which the tests on timestamps and on equality after a load rely on. The id is not checked here,
// so refused ids can be built too.
Workflow make_workflow(std::string id, std::size_t steps = 1) {
  Workflow wf;
  wf.id = id;
  wf.name = "Workflow " + id;
  for (std::size_t i = 0; i < steps; ++i) wf.steps.push_back(tool_step("s" + std::to_string(i + 1)));
  return wf;
}

// Gives the names of direct children, without their paths. The set is sorted, so run backups,
// whose names begin alike and go on with date and time digits, come out oldest first; the backup
// test takes the last one as the newest.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// For files the test expects to be there: the result is unwrapped without looking at an error
// first.
std::string read(const fs::path& p) { return read_file_bytes(p).value(); }

// Member order matters: `root` is built from `dir`, and `store` from `root` and `clock`, so they
// must be declared in this order. Destruction runs the other way, so the store is gone before the
// clock and the folder. `dir.write` takes paths relative to `dir`, which is why hand-placed files
// begin with "workflows/" to land under `root`.
class StoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeClock clock;
  fs::path root = dir / "workflows";
  std::unique_ptr<WorkflowStore> store = std::make_unique<WorkflowStore>(root, clock);

  // A second store over the same folder: what the next start of the program sees.
  std::unique_ptr<WorkflowStore> reopen() { return std::make_unique<WorkflowStore>(root, clock); }
};

TEST_F(StoreTest, SavedWorkflowsListLoadAndSurviveARestart) {
  ASSERT_TRUE(store->save(make_workflow("report-1", 2)));
  ASSERT_TRUE(store->save(make_workflow("daily.sync")));

  // The view points into the temporary string that `read` returns, which lives until the end of
  // this statement. Splitting the expression and keeping the view would leave it dangling.
  const auto on_disk = read_workflow(std::string_view(read(root / "report-1" / "workflow.json")));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, make_workflow("report-1", 2));

  auto again = reopen();
  // A definition loaded this way compares equal to one without timestamps, whereas `get` on a
  // store that has not loaded it fills them in.
  ASSERT_TRUE(again->load_all());
  auto rows = again->list();
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.id < b.id; });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "daily.sync");
  EXPECT_EQ(rows[1].id, "report-1");
  EXPECT_EQ(rows[1].step_count, 2u);
  EXPECT_EQ(again->get("report-1"), make_workflow("report-1", 2));
}

// Both a plain field and the step list are altered in the returned copy, so a shallow copy that
// shared its steps would show up as well.
TEST_F(StoreTest, CopiesHandedOutNeverChangeTheCache) {
  ASSERT_TRUE(store->save(make_workflow("a")));
  auto first = store->get("a");
  ASSERT_TRUE(first);
  first->name = "changed";
  first->steps.clear();
  EXPECT_EQ(store->get("a"), make_workflow("a"));
}

TEST_F(StoreTest, GetFillsMissingTimestampsOnlyInMemory) {
  const std::string text = to_pretty(make_workflow("t"));
  dir.write("workflows/t/workflow.json", text);
  auto wf = store->get("t");
  ASSERT_TRUE(wf);
  // The workflow's timestamps count nanoseconds, so the clock's reading is converted before
  // comparing. Reading it after `get` gives the same instant because nothing in between moves the
  // fake clock.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  EXPECT_EQ(wf->created_at, now);
  EXPECT_EQ(wf->updated_at, now);
  EXPECT_EQ(read(root / "t" / "workflow.json"), text);
  // A workflow whose file carries another id is cached under the requested id, its row under the file's.
  Workflow other = make_workflow("y");
  dir.write("workflows/x/workflow.json", to_pretty(other));
  EXPECT_TRUE(store->get("x"));
  const auto rows = store->list();
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](auto& r) { return r.id == "y"; }));
}

TEST_F(StoreTest, IdsThatAreNotOneFolderNameTouchNothing) {
  // This file lies where ".." would lead from the store's folder, and "keep" is what a removal of
  // "" or "." would take along. Both must still exist after the loop.
  dir.write("workflow.json", to_pretty(make_workflow("outside")));
  dir.write("workflows/keep/workflow.json", to_pretty(make_workflow("keep")));
  // The last id needs its explicit length: built from the literal alone it would end at the zero
  // byte and become "a", a valid id.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(store->get(id));
    EXPECT_FALSE(store->validation_load_error(id));
    auto refused = store->save(make_workflow(id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), VelkorError::Kind::IO);
    // Removing such an id reports success, just like removing a workflow that never existed, but
    // deletes nothing.
    EXPECT_TRUE(store->remove(id));
  }
  EXPECT_TRUE(fs::exists(dir / "workflow.json"));
  EXPECT_TRUE(fs::exists(root / "keep" / "workflow.json"));
  EXPECT_TRUE(is_valid_workflow_id("plain-word.v2"));
}

TEST_F(StoreTest, BrokenDefinitionIsDiagnosedWithLineAndColumn) {
  dir.write("workflows/broken/workflow.json", "{\n  \"id\": \"broken\",\n    \"name\": 5\n}");
  testing::LogCapture logs(&clock);
  EXPECT_FALSE(store->get("broken"));
  clock.advance(1min);  // past the log's folding of repeated lines
  EXPECT_FALSE(store->get("broken"));
  EXPECT_EQ(logs.matching("Failed to deserialize workflow 'broken'").size(), 2u);

  const auto why = store->validation_load_error("broken");
  ASSERT_TRUE(why);
  EXPECT_TRUE(why->starts_with("Workflow 'broken' exists but workflow.json is invalid at line 3, column ")) << *why;
  EXPECT_TRUE(why->ends_with("references must be JSON strings such as \"{params.x}\".")) << *why;
  // The position occurs a second time in the message, here without the comma, so this search
  // cannot be satisfied by the prefix checked above.
  EXPECT_NE(why->find(" at line 3 column "), std::string::npos) << *why;

  // No error is given for an absent workflow, so a caller can tell "not there" from "there but
  // broken".
  EXPECT_FALSE(store->validation_load_error("missing"));
  ASSERT_TRUE(store->save(make_workflow("good")));
  EXPECT_FALSE(store->validation_load_error("good"));
}

TEST_F(StoreTest, SavingOverABrokenDefinitionKeepsItAside) {
  const std::string broken = "{\"id\": \"b\", \"name\": \"hand-edited\", \"steps\": [";
  dir.write("workflows/b/workflow.json", broken);
  ASSERT_TRUE(store->save(make_workflow("b")));
  // The first save moves the broken text aside; the second finds a readable definition and must
  // not add another such file, so exactly one is expected.
  ASSERT_TRUE(store->save(make_workflow("b", 2)));
  std::vector<std::string> aside;
  for (const auto& n : names_in(root / "b")) {
    if (n.starts_with("workflow.json.unreadable-")) aside.push_back(n);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(root / "b" / aside[0]), broken);
  EXPECT_EQ(store->get("b"), make_workflow("b", 2));
}

TEST_F(StoreTest, LoadAllKeepsRowsOfMissingOrBrokenDefinitions) {
  ASSERT_TRUE(store->save(make_workflow("a")));
  ASSERT_TRUE(store->save(make_workflow("b")));
  ASSERT_TRUE(store->save(make_workflow("c")));
  fs::remove(root / "b" / "workflow.json");
  dir.write("workflows/c/workflow.json", "{ not json");

  auto again = reopen();
  testing::LogCapture logs;
  ASSERT_TRUE(again->load_all());
  // Rows come from the list file, not from the folders, so "b" without a definition and "c" with a
  // broken one stay listed although `get("b")` finds nothing.
  EXPECT_EQ(again->list().size(), 3u);
  EXPECT_TRUE(again->get("a"));
  EXPECT_FALSE(again->get("b"));
  EXPECT_EQ(logs.matching("[store] 工作流 'c' 反序列化失败").size(), 1u);
}

// A list file that does not parse, or is not even text, is rebuilt from the folders; the next save then
// writes a whole new one.
TEST_F(StoreTest, UnreadableIndexIsRebuiltFromAScanAndKeptAside) {
  // The first text fails on syntax, as its closing bracket is missing. The second would parse as a
  // full row but for one byte that is not UTF-8.
  const std::vector<std::pair<std::string, std::string>> broken_indexes = {
      {"truncated", "[{\"id\": \"a\", \"name\": \"A\"}"},
      {"not UTF-8", "[{\"id\": \"a\xff\", \"name\": \"A\", \"status\": \"Draft\", \"step_count\": 1}]"},
  };
  for (const auto& [what, broken_index] : broken_indexes) {
    SCOPED_TRACE(what);
    // The fixture's store is replaced along with the folder; the old one would still hold the
    // previous case's workflows in its cache.
    fs::remove_all(root);
    store = reopen();
    ASSERT_TRUE(store->save(make_workflow("a")));
    ASSERT_TRUE(store->save(make_workflow("b", 3)));
    // Neither the folder with a broken definition nor the loose file may turn into a row, so the
    // scan yields "a" and "b" and the size below is 2.
    dir.write("workflows/c/workflow.json", "{ broken");
    dir.write("workflows/stray.txt", "x");
    dir.write("workflows/index.json", broken_index);

    auto again = reopen();
    testing::LogCapture logs;
    ASSERT_TRUE(again->load_all());
    auto rows = again->list();
    std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.id < y.id; });
    ASSERT_EQ(rows.size(), 2u);
    // The broken list has no row for "b", so the count of 3 can only come from its definition.
    EXPECT_EQ(rows[1].step_count, 3u);
    EXPECT_EQ(logs.matching("index.json 反序列化失败").size(), 1u);
    // Left as it was, and its bytes kept aside for when the next save rewrites it.
    EXPECT_EQ(read(root / "index.json"), broken_index);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.path().filename().string().starts_with("index.json.unreadable-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), broken_index);
    ASSERT_TRUE(again->load_all());  // the same broken list is kept once
    ASSERT_TRUE(again->save(make_workflow("d")));
    auto rewritten = read_index(read(root / "index.json"));
    ASSERT_TRUE(rewritten);
    std::set<std::string> ids;
    for (const auto& row : *rewritten) ids.insert(row.id);
    EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "d"}));
    EXPECT_EQ(read(aside[0]), broken_index);
  }
}

// A missing list differs from an unreadable one: no scan is made, and the folder "a" stays
// unlisted.
TEST_F(StoreTest, LoadAllWithoutIndexLoadsNothing) {
  dir.write("workflows/a/workflow.json", to_pretty(make_workflow("a")));
  ASSERT_TRUE(store->load_all());
  EXPECT_TRUE(store->list().empty());
}

// One definition that cannot be read (saved in another encoding, a folder or a pipe where the file should
// be) costs only that workflow: the next start still lists and serves the others, says which one it
// skipped, and a save of that workflow replaces what is there.
TEST_F(StoreTest, AnUnreadableDefinitionHidesOnlyItself) {
  const fs::path spoilt = root / "b" / "workflow.json";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"not UTF-8", [&] { dir.write("workflows/b/workflow.json", std::string("{\"id\": \"b\xff\"}")); }},
      {"a folder", [&] {
         // The saved file has to go first: neither a folder nor a pipe can be created under a name
         // already taken by a file.
         fs::remove(spoilt);
         fs::create_directories(spoilt);
       }},
      {"a pipe", [&] {
         fs::remove(spoilt);
         ASSERT_TRUE(testing::make_pipe(spoilt));
       }},
  };
  for (const auto& [what, spoil] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(root);
    store = reopen();
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->save(make_workflow(id)));
    spoil();

    // Kept in one callable so that all of it runs under the bound. A failed ASSERT inside leaves
    // just this lambda, not the test.
    const auto next_start_and_save = [&] {
      auto next_start = reopen();
      testing::LogCapture logs;
      ASSERT_TRUE(next_start->load_all());
      EXPECT_EQ(next_start->list().size(), 3u);
      EXPECT_EQ(next_start->get("a"), make_workflow("a"));
      EXPECT_EQ(next_start->get("c"), make_workflow("c"));
      EXPECT_FALSE(next_start->get("b"));
      EXPECT_TRUE(next_start->validation_load_error("b"));
      // Counted after the load, `get` and `validation_load_error` have all met the bad definition,
      // and one such line is still expected.
      EXPECT_EQ(logs.matching("[store] 工作流 'b' 读取失败").size(), 1u);

      ASSERT_TRUE(next_start->save(make_workflow("b", 2)));
      const auto saved = reopen()->get("b");
      ASSERT_TRUE(saved);
      // Only the steps are compared: this store has not called `load_all`, so its `get` fills the
      // missing timestamps and the whole workflow would differ.
      EXPECT_EQ(saved->steps, make_workflow("b", 2).steps);
    };
    EXPECT_TRUE(testing::ends_within_bound(next_start_and_save, spoilt)) << "the store is held by what it reads";
  }
}

// The list file replaced by a pipe: loading and saving answer an I/O error at once.
TEST_F(StoreTest, APipeWhereTheListShouldBeIsAnError) {
  ASSERT_TRUE(store->save(make_workflow("a")));
  const fs::path index = root / "index.json";
  fs::remove(index);
  ASSERT_TRUE(testing::make_pipe(index));
  const auto next_start = [&] {
    auto again = reopen();
    const auto loaded = again->load_all();
    // Unlike a list with broken text, one that is not a regular file is not rebuilt from a scan.
    // The load fails, the list stays empty, and the later save fails as well instead of replacing
    // the pipe.
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), VelkorError::Kind::IO);
    EXPECT_TRUE(again->list().empty());
    const auto saved = again->save(make_workflow("b"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), VelkorError::Kind::IO);
  };
  EXPECT_TRUE(testing::ends_within_bound(next_start, index)) << "the store is held by what it reads";
}

TEST_F(StoreTest, FlushWithEmptyCacheKeepsAnExistingIndex) {
  ASSERT_TRUE(store->save(make_workflow("a")));
  const std::string index = read(root / "index.json");
  auto fresh = reopen();
  // This store has loaded nothing, so its cache says nothing about what is on disk. Writing it out
  // would wipe the row of "a"; an empty list is written only when no file is there, as the second
  // half shows.
  ASSERT_TRUE(fresh->flush_index());
  EXPECT_EQ(read(root / "index.json"), index);

  fs::remove(root / "index.json");
  ASSERT_TRUE(fresh->flush_index());
  EXPECT_EQ(read(root / "index.json"), "[]");
}

TEST_F(StoreTest, DeleteRemovesFolderCacheAndRow) {
  ASSERT_TRUE(store->save(make_workflow("only")));
  // An extra file beside the definition shows that the whole folder goes, not just workflow.json.
  dir.write("workflows/only/params.json", "{}");
  ASSERT_TRUE(store->remove("only"));
  EXPECT_FALSE(fs::exists(root / "only"));
  EXPECT_FALSE(store->get("only"));
  EXPECT_EQ(read(root / "index.json"), "[]");
  EXPECT_TRUE(store->list().empty());
  EXPECT_TRUE(store->remove("never-existed"));
}

TEST_F(StoreTest, RunBackupsOnePerWindowThreeKept) {
  Workflow wf = make_workflow("w");
  ASSERT_TRUE(store->save(wf));  // new: nothing to back up, the window stays open
  auto backups = [&] {
    std::vector<std::string> out;
    for (const auto& n : names_in(root / "w")) {
      if (WorkflowStore::is_run_backup_name(n)) out.push_back(n);
    }
    return out;
  };
  EXPECT_TRUE(backups().empty());

  for (int run = 0; run < 5; ++run) {
    wf.name = "version " + std::to_string(run);
    // Each run is an hour after the last, so each backup gets its own name. The starting second is
    // 2023-11-14 22:13:20 UTC.
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + run * 3600)));
    ASSERT_TRUE(store->save(wf));
    ASSERT_TRUE(store->save(wf));  // a second save of the same window takes none
    // Opens the next window. Without this call the saves of later runs would take no backup.
    store->begin_run_backup_window();
  }
  const auto kept = backups();
  ASSERT_EQ(kept.size(), 3u);
  // Run 4 is four hours after the start, at 02:13:20 on the 15th. Five backups were taken, and
  // those of runs 2, 3 and 4 remain. The newest was taken before "version 4" was written, so it
  // holds "version 3".
  EXPECT_EQ(kept.back(), "workflow.20231115_02" "1320.json");
  // Each backup holds the definition as it stood before its window's first save.
  EXPECT_EQ(read_workflow(std::string_view(read(root / "w" / kept.back())))->name, "version 3");
  // Only the definition, its backups and nothing half-written remain.
  EXPECT_EQ(names_in(root / "w").size(), 4u);
}

TEST_F(StoreTest, BackupNamesAreRecognisedExactly) {
  struct Case {
    const char* name;
    bool backup;
  };
  // Each refused name but the last departs from the accepted form in one place: a digit too few or
  // too many, a changed prefix, a letter among the digits, another separator, or upper case in the
  // extension.
  for (const auto& c : std::vector<Case>{{"workflow.20250301_081530.json", true},
                                          {"workflow.20250301_08153.json", false},
                                          {"workflow.20250301_0815300.json", false},
                                          {"workflox.20250301_081530.json", false},
                                          {"workflow.2025030a_081530.json", false},
                                          {"workflow.20250301 081530.json", false},
                                          {"workflow.20250301-081530.json", false},
                                          {"workflow.20250301_081530.JSON", false},
                                          {"workflow.json.tmp.0b8e1c5e-7d0a-4b5e-9a3c-1f2e3d4c5b6a", false}}) {
    EXPECT_EQ(WorkflowStore::is_run_backup_name(c.name), c.backup) << c.name;
  }
  // Files that only look alike are never pruned.
  Workflow wf = make_workflow("p");
  ASSERT_TRUE(store->save(wf));
  dir.write("workflows/p/workflow.20250301-081530.json", "x");
  dir.write("workflows/p/workflow.00000000_000000.JSON", "x");
  // Five matching names exceed the three that are kept, so the next save has to prune. The ".JSON"
  // file written above sorts before them all and would be the first to go if it were counted as a
  // backup.
  for (int i = 0; i < 5; ++i) dir.write("workflows/p/workflow.2020010" + std::to_string(i) + "_000000.json", "x");
  ASSERT_TRUE(store->save(wf));
  const auto names = names_in(root / "p");
  EXPECT_TRUE(names.contains("workflow.20250301-081530.json"));
  EXPECT_TRUE(names.contains("workflow.00000000_000000.JSON"));
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return WorkflowStore::is_run_backup_name(n); }), 3);
}

TEST_F(StoreTest, FrozenStoreKeepsSavesInMemory) {
  Workflow a = make_workflow("a");
  Workflow a2 = make_workflow("a", 2);
  auto frozen = WorkflowStore::frozen(root, {a, make_workflow("b"), a2}, clock);
  // The repeated id keeps both of its rows in the list, while `get` answers with the last
  // definition given.
  EXPECT_EQ(frozen->list().size(), 3u);
  EXPECT_EQ(frozen->get("a"), a2);
  dir.write("workflows/c/workflow.json", to_pretty(make_workflow("c")));
  EXPECT_FALSE(frozen->get("c"));

  Workflow b2 = make_workflow("b", 4);
  ASSERT_TRUE(frozen->save(b2));
  ASSERT_TRUE(frozen->save(make_workflow("new")));
  const auto rows = frozen->list();
  ASSERT_EQ(rows.size(), 4u);
  // Saving a known id updates its row in place, so "b" stays second; a new id is added at the end.
  EXPECT_EQ(rows[1].step_count, 4u);
  EXPECT_EQ(rows[3].id, "new");
  ASSERT_TRUE(frozen->remove("a"));
  ASSERT_TRUE(frozen->load_all());
  EXPECT_FALSE(frozen->get("a"));
  // Four rows less both rows of "a" leave "b" and "new". The `load_all` before this neither brings
  // "a" back nor picks up "c" from disk.
  EXPECT_EQ(frozen->list().size(), 2u);
  // Just the folder made by hand is there: no list file and no folder for "new" were written.
  EXPECT_EQ(names_in(root), std::set<std::string>{"c"});
}

TEST_F(StoreTest, ReadersNeverSeeAHalfWrittenDefinition) {
  // Big enough that a torn write would be caught mid-way.
  Workflow small = make_workflow("big", 1);
  Workflow large = make_workflow("big", 400);
  ASSERT_TRUE(store->save(small));
  // Shared between the two threads without a lock, so both the flag and the counter are atomic.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto text = read_file_bytes(root / "big" / "workflow.json");
      // A failed read is not counted; the test looks for text that was read but does not parse.
      if (text && !read_workflow(std::string_view(*text))) ++torn;
    }
  });
  // Even rounds write the large form and odd ones the small, so each save replaces a definition of
  // very different length.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(store->save(i % 2 ? small : large));
  // Has to be set before the join, because the reader loops until it sees it.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Nothing half-written is left behind.
  for (const auto& n : names_in(root / "big")) EXPECT_TRUE(n == "workflow.json" || WorkflowStore::is_run_backup_name(n)) << n;
  // The list's lock file between copies of the program stays; it is never written.
  for (const auto& n : names_in(root)) EXPECT_TRUE(n == "index.json" || n == "index.json.lock" || n == "big") << n;
}

TEST_F(StoreTest, ConcurrentSavesOfDifferentWorkflowsAllReachTheIndex) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. Thread
    // t saves ids from t*5 to t*5+4, so thread 3 writes w15 to w19 and no id is used twice.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(store->save(make_workflow("w" + std::to_string(t * 5 + i))));
    });
  }
  for (auto& w : writers) w.join();
  // The file is checked as well as the cache: a writer that saved an older list over a newer one
  // would lose rows here.
  const auto rows = read_index(read(root / "index.json"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 20u);
  EXPECT_EQ(store->list().size(), 20u);
}

TEST_F(StoreTest, SummaryRowReflectsNewestRun) {
  Workflow wf = make_workflow("h");
  wf.steps = {Step::new_seq("outer", "outer", {tool_step("1"), tool_step("2"), tool_step("3")})};
  RunRecord running;
  running.run_id = "r3";
  running.status = RunStatus{RunStatus::Kind::Running, {}};
  RunRecord done;
  done.run_id = "r2";
  done.status = RunStatus{RunStatus::Kind::Success, {}};
  done.finished_at = Timestamp(std::chrono::seconds(1'700'000'000));
  // The newest run comes first. The row takes its status from that one, and `last_run` stays empty
  // because it has not finished, even though older runs have a finish time.
  wf.run_history = {running, done, done};
  ASSERT_TRUE(store->save(wf));
  const auto rows = read_index(read(root / "index.json"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Only top-level steps count: the sequence is one, and its three inner steps add nothing.
  EXPECT_EQ((*rows)[0].step_count, 1u);
  EXPECT_FALSE((*rows)[0].last_run);
  EXPECT_EQ((*rows)[0].last_status, running.status);
}

// The deepest document the definition reader takes is 127 nested objects and arrays; a save past it would
// leave a workflow.json that no later load reads, so the save is refused and the stored definition stays.
TEST_F(StoreTest, DefinitionsTheReaderCouldNotReadBackAreNotSaved) {
  // Builds arrays inside each other, the innermost empty: `arrays(3)` is [[[]]]. An empty array
  // still counts as a level.
  auto arrays = [](std::size_t levels) {
    Json v = Json::array();
    for (std::size_t i = 1; i < levels; ++i) v = Json::array({std::move(v)});
    return v;
  };
  // Workflow, run_history, the run and its variables_snapshot stand above the captured value.
  auto with_captured = [&](std::size_t levels) {
    // With the four levels above the value, 123 arrays make 127, the last depth accepted, and 124
    // make 128.
    Workflow wf = make_workflow("deep");
    RunRecord run;
    run.run_id = "r1";
    run.status = RunStatus{RunStatus::Kind::Success, {}};
    run.variables_snapshot["fetched"] = arrays(levels);
    wf.run_history = {run};
    return wf;
  };
  // Workflow, steps, then three levels per sequence (step, its action, the list) and the innermost action.
  auto with_nested_steps = [](std::size_t sequences, Json with) {
    Step inner;
    inner.id = "leaf";
    inner.name = "leaf";
    inner.action = action::Tool{"shell", std::move(with)};
    // Each pass wraps the step once more. 41 sequences give 123 levels; the workflow, its step
    // list, the leaf and the leaf's action bring that to 127. A null argument adds no level, while
    // an empty array makes 128.
    for (std::size_t i = 0; i < sequences; ++i) inner = Step::new_seq("s" + std::to_string(i), "seq", {inner});
    Workflow wf = make_workflow("deep");
    wf.steps = {inner};
    return wf;
  };
  // What it is, the deepest form that reads back, and the same one level deeper.
  const std::vector<std::tuple<std::string, Workflow, Workflow>> cases = {
      {"captured value", with_captured(123), with_captured(124)},
      {"nested steps", with_nested_steps(41, nullptr), with_nested_steps(41, Json::array())},
  };
  for (const auto& [what, deepest_readable, one_level_more] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(store->save(deepest_readable));
    const std::string stored = read(root / "deep" / "workflow.json");
    ASSERT_TRUE(read_workflow(std::string_view(stored)));

    // The refusal must come before anything is changed: the file, the cached copy and what a new
    // store loads are each compared with the earlier definition.
    auto refused = store->save(one_level_more);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), VelkorError::Kind::JSON);
    EXPECT_NE(refused.error().to_string().find("127"), std::string::npos) << refused.error().to_string();
    EXPECT_EQ(read(root / "deep" / "workflow.json"), stored);
    EXPECT_EQ(store->get("deep"), deepest_readable);

    auto again = reopen();
    ASSERT_TRUE(again->load_all());
    EXPECT_EQ(again->get("deep"), deepest_readable);
    // Both cases use the id "deep", so the next one must start without this one's folder and cache
    // entry.
    ASSERT_TRUE(store->remove("deep"));
  }
}

}  // namespace store_test
}  // namespace velkor::workflow
