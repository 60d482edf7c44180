#pragma once
// A real database file in a temp folder, with the store's outside services replaced by settable values:
// the active project and custom agent, and an embedder that answers fixed vectors.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/fake_clock.hpp"
#include "broken_page.hpp"
#include "store/db.hpp"
#include "store/memory.hpp"
#include "store/sqlite.hpp"
#include "../support/temp_env.hpp"

namespace velkor::store::testing {

using memory::AgentType;
using memory::MemoryEntry;
using memory::MemoryKind;

// How often the calling thread has slept (given its processor away of its own accord) so far.
inline long voluntary_sleeps() {
  rusage usage{};
  EXPECT_EQ(::getrusage(RUSAGE_THREAD, &usage), 0);
  return usage.ru_nvcsw;
}

// The fewest sleeps of the calling thread in one run of `look`, over a few runs. A thread can also sleep for
// the kernel's own reasons: a page fault that meets another thread's mmap waits for the process's map lock.
// Such a sleep is rare and falls where it may, whereas a look that waits for a lock sleeps on every run.
// Once `last` says so, the run just made is the answer and no more are made.
template <typename Look, typename Last>
long fewest_sleeps(Look look, Last last) {
  long fewest = -1;
  for (int run = 0; run < 5 && fewest != 0; ++run) {
    const auto before = voluntary_sleeps();
    look();
    const long slept = voluntary_sleeps() - before;
    if (last()) return slept;
    if (fewest < 0 || slept < fewest) fewest = slept;
  }
  return fewest;
}

template <typename Look>
long fewest_sleeps(Look look) {
  return fewest_sleeps(look, [] { return false; });
}

// As fewest_sleeps, with another thread holding `locked`'s write lock all the while (released once the
// runs are done, or after ten seconds for a look that waited for it: the run that ended only because the
// writer gave up is the answer).
template <typename Locked, typename Look>
long sleeps_while_written(Locked& locked, Look look) {
  std::promise<void> held;
  std::promise<void> looked;
  std::atomic<bool> released{false};
  std::thread writer([&] {
    {
      auto write = locked.lock();
      held.set_value();
      looked.get_future().wait_for(std::chrono::seconds(10));
    }
    released = true;
  });
  held.get_future().wait();
  const long slept = fewest_sleeps(look, [&] { return released.load(); });
  looked.set_value();
  writer.join();
  return slept;
}

// Every field an entry carries set to a value of its own; its id, session, kind and times stay as given.
inline void fill_every_field(MemoryEntry& e) {
  e.sequence = 4'294'967'295u;
  e.agent_type = AgentType::Workagent;
  e.task_chain_id = "chain-9";
  e.chain_step = 3;
  e.goal_type = "code_generation";
  e.tags = {"alpha", "beta"};
  e.summary = "写了一个解析器";
  e.user_message = "please write a parser";
  e.assistant_message = "done";
  e.tools_used = {"file_write", "shell"};
  e.success = true;
  e.output = "ok";
  e.artifacts = {"/tmp/a.txt"};
  e.is_marked = true;
  e.execution_steps = {{"file_write", "{\"path\":\"a\"}", "written", true, 12}, {"shell", "{}", "", false, std::nullopt}};
  e.parent_id = "parent-1";
  e.children_ids = {"c1", "c2"};
  e.pattern = "pattern text";
  e.custom_agent_id = "agent-7";
}

// Services the store asks for, changeable while a test runs.
struct FakeServices {
  std::mutex mutex;
  std::optional<std::string> custom_agent;
  std::optional<ActiveProject> project;
  bool embedder_available = false;
  // Vectors by exact text (passages and queries alike); other texts fail to embed.
  std::map<std::string, std::vector<float>> vectors;
  ProjectPreferences preferences;
  int dir_lookups = 0;
};

// A project tag derived from a folder text: "tag:" + its last component (trailing separators ignored).
inline std::string test_project_tag(std::string_view dir) {
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  auto slash = dir.find_last_of("/\\");
  return "tag:" + std::string(slash == std::string_view::npos ? dir : dir.substr(slash + 1));
}

class FixedEmbedder final : public SentenceEmbedder {
 public:
  explicit FixedEmbedder(std::shared_ptr<FakeServices> s) : services_(std::move(s)) {}
  std::expected<std::vector<float>, std::string> embed_inner(std::string_view text, bool) override {
    std::lock_guard lock(services_->mutex);
    auto it = services_->vectors.find(std::string(text));
    if (it == services_->vectors.end()) return std::unexpected("no vector for '" + std::string(text) + "'");
    return it->second;
  }

 private:
  std::shared_ptr<FakeServices> services_;
};

inline StoreHooks hooks_for(const std::shared_ptr<FakeServices>& s) {
  StoreHooks h;
  h.embedder = [s]() -> std::shared_ptr<SentenceEmbedder> {
    std::lock_guard lock(s->mutex);
    if (!s->embedder_available) return nullptr;
    return std::make_shared<FixedEmbedder>(s);
  };
  h.current_custom_agent_id = [s] {
    std::lock_guard lock(s->mutex);
    return s->custom_agent;
  };
  h.active_project = [s] {
    std::lock_guard lock(s->mutex);
    return s->project;
  };
  h.dir_for_project_tag = [s](std::string_view tag, const std::vector<std::string>& candidates) {
    {
      std::lock_guard lock(s->mutex);
      ++s->dir_lookups;
    }
    for (const auto& c : candidates) {
      if (test_project_tag(c) == tag) return std::optional<std::string>(c);
    }
    return std::optional<std::string>{};
  };
  h.load_project_preferences = [s] {
    std::lock_guard lock(s->mutex);
    return s->preferences;
  };
  return h;
}

// While it lives, a connection keeps its temporary files in memory. Each statement of a long seeding
// transaction (a row, its full-text row, its tags through the triggers) writes the pages it changes to a
// statement journal, a temporary file once it passes 64 KiB: some 75 KiB a row, hundreds of thousands of
// small writes for a seeding of ten thousand. The setting is put back as it was afterwards.
class TemporaryFilesInMemory {
 public:
  explicit TemporaryFilesInMemory(Connection& c) : c_(c) {
    auto st = c_.prepare("PRAGMA temp_store");
    auto row = st ? st->step() : Result<bool>(false);
    if (row && *row) {
      if (auto v = st->integer(0)) before_ = *v;
    }
    EXPECT_TRUE(row && *row) << "the temporary store's setting does not read";
    EXPECT_TRUE(c_.execute("PRAGMA temp_store = MEMORY").has_value());
  }
  ~TemporaryFilesInMemory() { EXPECT_TRUE(c_.execute("PRAGMA temp_store = " + std::to_string(before_)).has_value()); }
  TemporaryFilesInMemory(const TemporaryFilesInMemory&) = delete;
  TemporaryFilesInMemory& operator=(const TemporaryFilesInMemory&) = delete;

 private:
  Connection& c_;
  std::int64_t before_ = 0;
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { reopen(); }

  // A fresh Database object on the same file: what a new process start sees.
  void reopen(DatabaseOptions extra = {}) {
    extra.path = db_path();
    extra.clock = &clock;
    extra.hooks = hooks_for(services);
    db = std::make_unique<Database>(std::move(extra));
  }

  std::filesystem::path db_path() const { return dir.path() / "data" / "velkor.db"; }

  void set_project(const std::string& dir_text) {
    std::lock_guard lock(services->mutex);
    services->project = ActiveProject{test_project_tag(dir_text), dir_text};
  }
  void clear_project() {
    std::lock_guard lock(services->mutex);
    services->project.reset();
  }
  void set_agent(std::optional<std::string> agent) {
    std::lock_guard lock(services->mutex);
    services->custom_agent = std::move(agent);
  }
  void set_vector(const std::string& text, std::vector<float> v) {
    std::lock_guard lock(services->mutex);
    services->embedder_available = true;
    services->vectors[text] = std::move(v);
  }

  // Runs SQL directly on a pooled connection (to seed or to break rows).
  void exec(const std::string& sql) {
    auto guard = db->acquire();
    ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
    auto st = (*guard)->execute(sql);
    ASSERT_TRUE(st.has_value()) << st.error().to_string() << "\n" << sql;
  }

  std::int64_t count(const std::string& sql) {
    auto guard = db->acquire();
    if (!guard) {
      ADD_FAILURE() << guard.error().to_string();
      return -1;
    }
    auto stmt = (*guard)->prepare(sql);
    if (!stmt) {
      ADD_FAILURE() << stmt.error().to_string();
      return -1;
    }
    auto row = stmt->step();
    if (!row || !*row) return -1;
    auto v = stmt->integer(0);
    return v ? *v : -1;
  }

  // An entry with distinct values in every field; `ms` orders entries in time.
  static MemoryEntry entry(const std::string& id, MemoryKind kind = MemoryKind::Conversation,
                           std::uint64_t ms = 1'700'000'000'000, const std::string& session = "s1") {
    MemoryEntry e;
    e.id = id;
    e.session_id = session;
    e.turn_id = "t0";
    e.created_at = "2023-11-14T22:13:20.000000+00:00";
    e.wall_clock_ms = ms;
    e.agent_type = AgentType::Leader;
    e.kind = kind;
    e.intent = "intent of " + id;
    return e;
  }

  // Makes the page that holds the entry's row unreadable, as a failing disk would, and opens the file again:
  // every statement that reaches that row then fails to step with SQLite's "malformed" error.
  void break_page_of_entry(const std::string& id) { break_page_of_row_in("memory_entries", "id", id); }

  // The same for the row of `table` whose column `key` holds `value` (names of the test's own, never input).
  void break_page_of_row_in(const std::string& table, const std::string& key, const std::string& value) {
    const auto root = count("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'");
    const auto rowid = count("SELECT rowid FROM " + table + " WHERE " + key + " = '" + value + "'");
    ASSERT_GT(root, 0);
    ASSERT_GT(rowid, 0);
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db.reset();
    ASSERT_TRUE(break_page_of_row(db_path(), static_cast<std::uint32_t>(root), rowid).has_value());
    reopen();
  }

  void put(const MemoryEntry& e) {
    auto st = insert_entry(*db, e);
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
  }

  velkor::testing::TempDir dir;
  velkor::testing::FakeClock clock;
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::unique_ptr<Database> db;
};

template <typename T>
std::vector<std::string> ids_of(const T& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if constexpr (requires { item.entry.id; }) out.push_back(item.entry.id);
    else out.push_back(item.id);
  }
  return out;
}

}  // namespace velkor::store::testing
