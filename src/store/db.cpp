#include "store/db.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "store/background_priority.hpp"
#include "store/embedding_index.hpp"
#include "store/embedding_sync.hpp"
#include "store/fts_index.hpp"
#include "store/fts_rows.hpp"
#include "store/search_gate.hpp"
#include "store/sqlite.hpp"
#include "store/unsaved_snapshots.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/data_folder.hpp"

namespace velkor::store {
namespace fs = std::filesystem;

struct PoolState {
  explicit PoolState(DatabaseOptions o)
      : path(std::move(o.path)),
        pool_size(o.pool_size == 0 ? 1 : o.pool_size),
        acquire_timeout(o.acquire_timeout),
        wait_step(o.wait_step),
        slow_acquire_warn(o.slow_acquire_warn),
        busy_timeout_ms(o.busy_timeout_ms),
        clock(o.clock ? o.clock : &system_clock()),
        hooks(std::make_shared<const StoreHooks>(std::move(o.hooks))) {}

  const fs::path path;
  const std::size_t pool_size;
  const std::chrono::milliseconds acquire_timeout;
  const std::chrono::milliseconds wait_step;
  const std::chrono::milliseconds slow_acquire_warn;
  const int busy_timeout_ms;
  const Clock* const clock;

  mutable std::mutex hooks_mutex;
  std::shared_ptr<const StoreHooks> hooks;

  // Held while a pool is being built, so threads arriving together build (and migrate) once.
  std::mutex build_mutex;

  // Held by the one guard of this process that may write (acquire_writer).
  std::timed_mutex writer_mutex;

  // Guards `built`, `poisoned` and `idle`; held only to take or give back a connection and while waiting.
  std::mutex mutex;
  std::condition_variable returned;
  bool built = false;
  // Set when giving a connection back failed half-way; the pool then reports nothing idle and closes
  // connections that come back instead of keeping them.
  bool poisoned = false;
  std::vector<std::unique_ptr<Connection>> idle;  // a stack: the last returned is the next taken

  EmbeddingCache embedding_cache;
  FtsIndexCache fts_index_cache;
  UnsavedSnapshots unsaved_snapshots;
  SearchGate search_gate;

  std::shared_ptr<const StoreHooks> current_hooks() const {
    std::lock_guard lock(hooks_mutex);
    return hooks;
  }
};

namespace {

[[nodiscard]] Result<bool> table_exists(Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("SELECT COUNT(*) > 0 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, std::string(table)); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return false;
  auto v = stmt->integer(0);
  if (!v) return fail(v.error());
  return *v != 0;
}

// Schema steps in the order they run on the first connection; every object is created only if missing.
constexpr std::string_view kCreateMemoryEntries = R"(CREATE TABLE IF NOT EXISTS memory_entries (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    turn_id TEXT NOT NULL,
    sequence INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    wall_clock_ms INTEGER NOT NULL,
    agent_type TEXT NOT NULL,
    kind TEXT NOT NULL CHECK(kind IN ('conversation','task_trace','distill','pattern','snapshot')),
    task_chain_id TEXT,
    chain_step INTEGER,
    goal_type TEXT CHECK(goal_type IS NULL OR goal_type IN ('project_analysis','code_generation','debug_diagnose','file_operation','research_query','scripting_exec','general','session_refine','memory_snapshot','workflow_memory_snapshot','workflow_turn')),
    tags TEXT DEFAULT '',
    intent TEXT NOT NULL,
    summary TEXT DEFAULT '',
    user_message TEXT DEFAULT '',
    assistant_message TEXT DEFAULT '',
    tools_used TEXT DEFAULT '',
    success INTEGER NOT NULL DEFAULT 0,
    output TEXT,
    artifacts TEXT DEFAULT '',
    is_marked INTEGER NOT NULL DEFAULT 0,
    execution_steps TEXT DEFAULT '[]',
    parent_id TEXT,
    children_ids TEXT DEFAULT '',
    pattern TEXT,
    custom_agent_id TEXT
))";

constexpr std::string_view kCreateMemoryIndexes = R"(
CREATE INDEX IF NOT EXISTS idx_memory_session ON memory_entries(session_id);
CREATE INDEX IF NOT EXISTS idx_memory_kind ON memory_entries(kind);
CREATE INDEX IF NOT EXISTS idx_memory_goal_type ON memory_entries(goal_type);
CREATE INDEX IF NOT EXISTS idx_memory_created_at ON memory_entries(created_at);
CREATE INDEX IF NOT EXISTS idx_memory_custom_agent ON memory_entries(custom_agent_id);
)";

// Orders the searches and the pruning read without sorting the table: newest entries first, newest of a
// kind first, and the oldest unmarked task traces (the only prune candidates) straight from the index.
constexpr std::string_view kCreateSearchIndexes = R"(
CREATE INDEX IF NOT EXISTS idx_memory_wall_clock ON memory_entries(wall_clock_ms);
CREATE INDEX IF NOT EXISTS idx_memory_kind_wall_clock ON memory_entries(kind, wall_clock_ms);
CREATE INDEX IF NOT EXISTS idx_memory_prune ON memory_entries(kind, is_marked, wall_clock_ms);
)";

// Each entry's tags, one row per comma-separated piece, ASCII lower-cased (as LIKE compares), with the
// entry's columns the filtered search tests most (kind, time, session and custom agent): a tag filter reads
// the entries carrying a tag from this index instead of testing every entry's list. Its second index holds
// each tag's rows kind by kind, with what the filter tests, so a tag and a kind filter read only the rows of
// that kind. Triggers keep it; json_quote escapes the list so that splitting it at its commas always leaves
// valid JSON strings, whatever the tags hold. An INSERT OR REPLACE removes the old row without its delete
// trigger, so the insert trigger clears the id's rows first; searches still test the entry's own list, so a
// row left behind can only cost a look-up.
constexpr std::string_view kCreateEntryTags = R"(
CREATE TABLE IF NOT EXISTS memory_entry_tags (
    tag TEXT NOT NULL,
    entry_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    wall_clock_ms INTEGER NOT NULL,
    session_id TEXT NOT NULL,
    custom_agent_id TEXT,
    PRIMARY KEY (tag, entry_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_memory_entry_tags_entry ON memory_entry_tags(entry_id);
CREATE INDEX IF NOT EXISTS idx_memory_entry_tags_kind ON memory_entry_tags(tag, kind, entry_id, wall_clock_ms, session_id, custom_agent_id);
CREATE TRIGGER IF NOT EXISTS memory_entry_tags_insert AFTER INSERT ON memory_entries BEGIN
  DELETE FROM memory_entry_tags WHERE entry_id = NEW.id;
  INSERT OR IGNORE INTO memory_entry_tags (tag, entry_id, kind, wall_clock_ms, session_id, custom_agent_id)
    SELECT lower(j.value), NEW.id, NEW.kind, NEW.wall_clock_ms, NEW.session_id, NEW.custom_agent_id
    FROM json_each('[' || replace(json_quote(CAST(NEW.tags AS TEXT)), ',', '","') || ']') AS j
    WHERE NEW.tags IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS memory_entry_tags_update AFTER UPDATE OF id, tags, kind, wall_clock_ms, session_id, custom_agent_id ON memory_entries BEGIN
  DELETE FROM memory_entry_tags WHERE entry_id = OLD.id OR entry_id = NEW.id;
  INSERT OR IGNORE INTO memory_entry_tags (tag, entry_id, kind, wall_clock_ms, session_id, custom_agent_id)
    SELECT lower(j.value), NEW.id, NEW.kind, NEW.wall_clock_ms, NEW.session_id, NEW.custom_agent_id
    FROM json_each('[' || replace(json_quote(CAST(NEW.tags AS TEXT)), ',', '","') || ']') AS j
    WHERE NEW.tags IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS memory_entry_tags_delete AFTER DELETE ON memory_entries BEGIN
  DELETE FROM memory_entry_tags WHERE entry_id = OLD.id;
END)";

// The tags of the entries stored before the tag index existed.
constexpr std::string_view kFillEntryTags = R"(
INSERT OR IGNORE INTO memory_entry_tags (tag, entry_id, kind, wall_clock_ms, session_id, custom_agent_id)
  SELECT lower(j.value), e.id, e.kind, e.wall_clock_ms, e.session_id, e.custom_agent_id
  FROM memory_entries e, json_each('[' || replace(json_quote(CAST(e.tags AS TEXT)), ',', '","') || ']') AS j
  WHERE e.tags IS NOT NULL)";

constexpr std::string_view kCreateSessions = R"(CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    parent_id TEXT,
    depth INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    message_count INTEGER NOT NULL DEFAULT 0,
    token_count INTEGER NOT NULL DEFAULT 0,
    summary TEXT DEFAULT '',
    mode TEXT NOT NULL DEFAULT 'leader',
    snapshot TEXT
))";

constexpr std::string_view kCreateEmbeddings = R"(CREATE TABLE IF NOT EXISTS memory_embeddings (
    id TEXT PRIMARY KEY,
    embedding BLOB NOT NULL
))";

// What flushes added to a stored snapshot since it was last written whole (see store/session.hpp). The row
// of sequence 0 names the whole text they add to; the sessions row itself is not touched by an addition
// (SQLite writes a row again whole, the snapshot with it), so `at` is when each addition was made.
constexpr std::string_view kCreateSnapshotAdditions = R"(CREATE TABLE IF NOT EXISTS session_snapshot_additions (
    session_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    base_size INTEGER NOT NULL,
    base_hash INTEGER NOT NULL,
    cut INTEGER NOT NULL,
    added TEXT NOT NULL,
    suffix TEXT NOT NULL,
    at TEXT NOT NULL,
    PRIMARY KEY (session_id, seq)
))";

// Conversations the user archived out of the conversation list; their rows and snapshots stay.
constexpr std::string_view kCreateSessionArchive = R"(CREATE TABLE IF NOT EXISTS session_archive (
    session_id TEXT PRIMARY KEY,
    archived_at TEXT NOT NULL
))";

constexpr std::string_view kCreateSessionMeta = R"(CREATE TABLE IF NOT EXISTS session_meta (
    session_id TEXT PRIMARY KEY,
    project_tag TEXT NOT NULL,
    project_path TEXT,
    created_at TEXT NOT NULL
))";

// A random token made once per database file: copies of the indexes saved beside the file record it, so a
// copy saved for another file is never taken for this one's.
constexpr std::string_view kCreateStoreIdentity = R"(
CREATE TABLE IF NOT EXISTS store_identity (token TEXT NOT NULL);
INSERT INTO store_identity SELECT lower(hex(randomblob(16))) WHERE NOT EXISTS (SELECT 1 FROM store_identity))";

// The tag index, filled from the stored entries in the transaction that creates it.
[[nodiscard]] Status create_entry_tags(Connection& conn) {
  auto exists = table_exists(conn, "memory_entry_tags");
  if (!exists) return fail(exists.error());
  if (*exists) return conn.execute(kCreateEntryTags);  // triggers of an older file are made if missing
  auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(tx.error());
  if (auto st = conn.execute(kCreateEntryTags); !st) return st;
  if (auto st = conn.execute(kFillEntryTags); !st) return st;
  return tx->commit();
}

[[nodiscard]] Status create_schema(Connection& conn) {
  if (auto st = conn.execute(kCreateMemoryEntries); !st) return st;
  if (auto st = ensure_column(conn, "memory_entries", "custom_agent_id", "TEXT"); !st) return st;
  if (auto st = conn.execute(kCreateMemoryIndexes); !st) return st;
  if (auto st = conn.execute(kCreateMemoryFts); !st) return st;
  if (auto st = conn.execute(kCreateMemoryFtsLog); !st) return st;
  if (auto st = conn.execute(kCreateSessions); !st) return st;
  if (auto st = conn.execute(kCreateEmbeddings); !st) return st;
  if (auto st = conn.execute(kCreateEmbeddingLog); !st) return st;
  if (auto st = ensure_column(conn, "sessions", "mode", "TEXT NOT NULL DEFAULT 'leader'"); !st) return st;
  if (auto st = ensure_column(conn, "sessions", "snapshot", "TEXT"); !st) return st;
  if (auto st = conn.execute(kCreateSessionMeta); !st) return st;
  if (auto st = conn.execute(kCreateSessionArchive); !st) return st;
  if (auto st = conn.execute(kCreateSnapshotAdditions); !st) return st;
  if (auto st = ensure_column(conn, "session_meta", "project_path", "TEXT"); !st) return st;
  if (auto st = conn.execute(kCreateSearchIndexes); !st) return st;
  if (auto st = conn.execute(kCreateStoreIdentity); !st) return st;
  if (auto st = create_entry_tags(conn); !st) return st;
  return align_fts_rowids(conn);
}

// Bytes of the file each connection reads through a memory map instead of read calls: searches walk large
// parts of the tables and their indexes, and a mapped page is read where the system keeps it, with no system
// call and no copy into the connection's own page cache. Writes still go through the file.
constexpr std::int64_t kMmapBytes = std::int64_t{1} << 30;

Result<std::vector<std::unique_ptr<Connection>>> open_pool(const PoolState& state) {
  // Failures show when the file is opened. The conversations are the user's own: 0700 folders, 0600 files.
  if (state.path.has_parent_path()) (void)create_data_dirs(state.path.parent_path());
  (void)create_private_db_file(state.path);
  VLOG_INFO("[Store] 初始化连接池 (size={}): {}", state.pool_size, state.path.string());

  std::vector<std::unique_ptr<Connection>> conns;  // closed on every early return
  for (std::size_t i = 0; i < state.pool_size; ++i) {
    auto conn = Connection::open(state.path);
    if (!conn) {
      return fail(StoreError::connection(fmt::format("无法打开 SQLite 数据库 {}: {}", state.path.string(), conn.error())));
    }
    auto c = std::make_unique<Connection>(std::move(*conn));
    // The busy time-out goes first: switching the journal mode needs an exclusive lock, and without the
    // time-out a second pool being built at the same moment (another thread or process) fails at once.
    if (auto st = c->execute(fmt::format("PRAGMA busy_timeout={}; PRAGMA journal_mode=WAL; PRAGMA mmap_size={};",
                                         state.busy_timeout_ms, kMmapBytes));
        !st) {
      return fail(StoreError::connection(fmt::format("无法设置 SQLite PRAGMA: {}", st.error().store_error()->text())));
    }
    if (i == 0) {
      if (auto st = create_schema(*c); !st) {
        return fail(StoreError::migration(fmt::format("无法初始化数据库表结构: {}", st.error().store_error()->text())));
      }
    }
    conns.push_back(std::move(c));
  }
  return conns;
}

// Gives a connection back; closes it instead when the pool is poisoned.
void return_connection(PoolState& state, std::unique_ptr<Connection> conn) noexcept {
  {
    std::lock_guard lock(state.mutex);
    if (!state.poisoned) {
      try {
        state.idle.push_back(std::move(conn));
      } catch (...) {
        state.poisoned = true;
      }
    }
  }
  conn.reset();
  state.returned.notify_one();
}

}  // namespace

// ---- PoolGuard ----

PoolGuard::PoolGuard(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PoolGuard::PoolGuard(PoolGuard&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), writer_(std::move(other.writer_)) {}

PoolGuard& PoolGuard::operator=(PoolGuard&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    writer_ = std::move(other.writer_);
  }
  return *this;
}

PoolGuard::~PoolGuard() { give_back(); }

void PoolGuard::give_back() noexcept {
  if (conn_ && pool_) return_connection(*pool_, std::move(conn_));
  conn_.reset();
  // After the connection is back, so the next writer finds one idle.
  if (writer_) writer_.unlock();
  writer_ = {};
}

Connection& PoolGuard::operator*() const {
  if (!conn_) {
    std::fputs("PoolGuard conn is None\n", stderr);
    std::abort();
  }
  return *conn_;
}

std::shared_ptr<const StoreHooks> PoolGuard::hooks() const { return pool_->current_hooks(); }
const Clock& PoolGuard::clock() const { return *pool_->clock; }
EmbeddingCache& PoolGuard::embedding_cache() const { return pool_->embedding_cache; }
FtsIndexCache& PoolGuard::fts_index_cache() const { return pool_->fts_index_cache; }

// ---- Database ----

Database::Database(DatabaseOptions options) : state_(std::make_shared<PoolState>(std::move(options))) {}
Database::~Database() {
  stop_embedding_index();
  stop_fts_index_build();
}

void Database::start_fts_index_build() {
  FtsIndexCache& cache = state_->fts_index_cache;
  std::lock_guard lock(cache.build_mutex);
  if (cache.builder.joinable()) return;
  // A source of its own per builder: a stop asked of an earlier builder never reaches this one.
  cache.build_stop = std::stop_source();
  cache.build_wanted = true;
  std::error_code ec;
  cache.opening = fs::exists(fts_index_file(), ec);
  try {
    cache.builder = std::thread([this, stop = cache.build_stop.get_token()] {
      ::pthread_setname_np(::pthread_self(), "fts-index");
      run_fts_index_builder(stop);
    });
  } catch (const std::system_error& e) {
    cache.opening = false;
    VLOG_WARN("[Store] full-text index builder not started, searches go through FTS5: {}", e.what());
  }
}

void Database::stop_fts_index_build() {
  FtsIndexCache& cache = state_->fts_index_cache;
  std::thread builder;
  {
    std::lock_guard lock(cache.build_mutex);
    cache.build_stop.request_stop();
    builder = std::move(cache.builder);
  }
  cache.build_changed.notify_all();
  if (builder.joinable()) builder.join();
}

bool Database::wait_fts_index_ready(std::chrono::milliseconds bound) const {
  FtsIndexCache& cache = state_->fts_index_cache;
  const auto ready = [&] {
    auto read = cache.slot.read_checked();
    return read && **read;
  };
  // A look alone never sleeps: even a wait that is already over gives the processor away, and on a busy
  // machine the search that only asked gets it back milliseconds later, behind the index's own loading. Nor
  // does it wait for a writer that holds the slot this moment (an index installed or brought up to date, on
  // a busy machine perhaps put off the processor meanwhile).
  if (bound <= std::chrono::milliseconds::zero()) return is_set_without_waiting(cache.slot, cache.slot_last_found);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(cache.build_mutex);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (cache.build_changed.wait_until(lock, deadline) == std::cv_status::timeout) return ready();
  }
  return true;
}

std::filesystem::path Database::fts_index_file() const {
  auto file = path();
  file += ".words";
  return file;
}

void Database::run_fts_index_builder(std::stop_token stop) {
  FtsIndexCache& cache = state_->fts_index_cache;
  // The copy saved at the last stop, when it is still current, spares the first build.
  if (load_saved_fts_index(stop)) {
    std::lock_guard lock(cache.build_mutex);
    cache.build_wanted = false;
  }
  cache.build_changed.notify_all();
  while (true) {
    {
      std::unique_lock lock(cache.build_mutex);
      // The one thread that wakes on its own: snapshots a full disk refused are written here once there is
      // room again, even while nothing else is saved. A stop ends the wait at once.
      while (!cache.build_changed.wait_for(lock, stop, kIndexBuilderIdleWait, [&] { return cache.build_wanted; })) {
        if (stop.stop_requested()) break;
        lock.unlock();
        if (!state_->unsaved_snapshots.empty()) (void)retry_unsaved_snapshots(*this);
        save_fts_index(false);
        lock.lock();
      }
      if (stop.stop_requested()) break;
      cache.build_wanted = false;
      cache.building = true;
    }
    build_fts_index_once(stop);
    // Through the lock: a waiter between its look at the slot and its wait must not miss this.
    {
      std::lock_guard lock(cache.build_mutex);
      cache.building = false;
    }
    cache.build_changed.notify_all();
  }
  // Kept for the next start.
  save_fts_index(true);
}

bool Database::load_saved_fts_index(std::stop_token stop) {
  FtsIndexCache& cache = state_->fts_index_cache;
  const auto file = fts_index_file();
  // Searches waiting for the file to be opened go on once it is (or once it turned out unusable).
  struct EndOpening {
    FtsIndexCache& cache;
    void operator()() {
      {
        std::lock_guard lock(cache.build_mutex);
        if (!cache.opening) return;
        cache.opening = false;
      }
      cache.build_changed.notify_all();
    }
    ~EndOpening() { (*this)(); }
  } end_opening{cache};
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  const auto started = std::chrono::steady_clock::now();
  // The header alone first: whether the file is this database's and current takes a page of it, and
  // searches wait for that answer (or go through FTS5 at once when there is no file).
  auto opened = SavedFtsIndex::map(file);
  if (!opened) {
    VLOG_WARN("[Store] saved full-text index not used, building: {}", opened.error().to_string());
    return false;
  }
  const std::shared_ptr<SavedFtsIndex> saved(std::move(*opened));
  // However this ends, searches stop asking the file.
  struct DropSaved {
    FtsIndexCache& cache;
    ~DropSaved() {
      std::lock_guard lock(cache.build_mutex);
      cache.saved.reset();
    }
  } drop_saved{cache};
  const std::int64_t file_seq = saved->log_seq();
  {
    auto guard = acquire();
    if (!guard) return false;
    Connection& conn = **guard;
    auto tx = Transaction::begin(conn);
    if (!tx) return false;
    auto log = fts_log_span(conn);
    if (!log) return false;
    // The log at the copy's position must be this database's: another file at the same position holds
    // another change there.
    bool current = false;
    if (file_seq > 0) {
      auto origin = fts_log_origin(conn, file_seq);
      current = origin && *origin == saved->origin();
    } else {
      // Saved before anything was logged: the copy must be this database's, of a table of as many rows.
      // FTS5 keeps that count for its ranking; count(*) would read the whole table, a large part of the
      // file, while the searches wait for this answer.
      auto origin = fts_log_origin(conn, 0);
      auto rows = conn.fts5_row_count("memory_fts_v4");
      current = origin && *origin == saved->origin() && rows && *rows == saved->rows();
    }
    if (!current) {
      VLOG_INFO("[Store] saved full-text index is stale, building");
      return false;
    }
    (void)tx->commit();
    // With its slice file, searches read the file at once, each slice checked as they reach it: on a cold
    // disk they read what they need, not the whole file.
    if (saved->checked_by_slice()) {
      // Asked for before the first search reaches it: searches that waited for the opening go on now.
      saved->ask_for_words();
      std::lock_guard lock(cache.build_mutex);
      cache.saved = saved;
    }
  }
  // Without one it is searched only once checked whole, and on a cold disk reading it takes far longer
  // than a search may: FTS5 answers meanwhile. Either way the reading gives way to searches.
  end_opening();
  // Below the searches' priority: woken as each search ends, it would otherwise take the processor from
  // the next one on a machine with few cores.
  if (auto read = at_background_priority([&] { return read_into_page_cache(file, state_->search_gate, stop); }); !read) {
    VLOG_WARN("[Store] saved full-text index not used, building: {}", read.error().to_string());
    return false;
  }
  if (stop.stop_requested()) return false;
  if (!at_background_priority([&] { return saved->check(); })) {
    // check() marked it damaged, so no search reads it meanwhile; the copy is built from the table.
    VLOG_WARN("[Store] saved full-text index {} is damaged, building", file.string());
    return false;
  }
  {
    // Until the copy below is ready, searches on the table as saved ask the file.
    std::lock_guard lock(cache.build_mutex);
    cache.saved = saved;
  }
  VLOG_INFO("[Store] saved full-text index opened and checked: {} rows in {} ms", saved->rows(),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // From the mapping just checked, so the file is read once; the copy yields the processor to searches.
  auto copied = at_background_priority([&] { return FtsIndex::copy_of(*saved); });
  if (!copied) {
    VLOG_WARN("[Store] saved full-text index not used, building: {}", copied.error().to_string());
    return false;
  }
  auto index = std::move(*copied);
  {
    auto guard = acquire();
    if (!guard) return false;
    Connection& conn = **guard;
    // The facets' indexes lie all over the file: read a page at a time, as the searches meanwhile read
    // theirs, rather than 8 MiB around each page with the whole file behind them on a cold disk. A store
    // without those indexes reads the whole entries table, in order.
    std::optional<Connection::InOrderReads> in_order;
    if (!FtsIndex::facets_indexed(conn)) in_order.emplace(conn.read_in_order());
    auto tx = Transaction::begin(conn);
    if (!tx) return false;
    auto log = fts_log_span(conn);
    if (!log) return false;
    // The facets are not saved: read at the newest snapshot, and the rows that changed since the file read
    // again by catch_up with theirs.
    if (auto st = at_background_priority([&] { return index->read_facets(conn); }); !st) {
      VLOG_WARN("[Store] entry facets not read, filters go through SQLite: {}", st.error().to_string());
    }
    auto followed = index->catch_up(conn, *log);
    if (!followed || !*followed) {
      VLOG_INFO("[Store] saved full-text index cannot follow the log, building");
      return false;
    }
    (void)tx->commit();
  }
  const auto rows = index->rows();
  {
    std::lock_guard lock(cache.build_mutex);
    // A file saved before words were kept in word order is saved again at the builder's next look, so the
    // next start reads a prefix's words as one stretch.
    cache.saved_seq = saved->words_in_word_order() ? file_seq : -1;
  }
  {
    auto write = cache.slot.lock_checked();
    if (!write) return false;
    if (!**write || (**write)->log_seq() < index->log_seq()) **write = std::move(index);
  }
  VLOG_INFO("[Store] saved full-text index read: {} rows in {} ms", rows,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return true;
}

void Database::save_fts_index(bool always) {
  FtsIndexCache& cache = state_->fts_index_cache;
  std::int64_t saved = -1;
  {
    std::lock_guard lock(cache.build_mutex);
    saved = cache.saved_seq;
  }
  std::int64_t seq = 0;
  {
    auto read = cache.slot.read_checked();
    if (!read || !**read) return;
    seq = (**read)->log_seq();
  }
  if (seq == saved) return;
  // Between stops, only before the log stops reaching back to the saved copy.
  if (!always && saved >= 0 && seq - saved <= kFtsLogKeep / 2) return;
  // Read with no hold on the copy: searches take a connection first, then the copy.
  FtsLogOrigin origin;
  {
    auto guard = acquire();
    if (!guard) return;
    auto o = fts_log_origin(**guard, seq);
    if (!o) return;
    origin = *o;
  }
  {
    auto read = cache.slot.read_checked();
    if (!read || !**read || (**read)->log_seq() != seq) return;  // moved on meanwhile: the next look saves it
    if (auto st = (**read)->save(fts_index_file(), origin); !st) {
      VLOG_WARN("[Store] full-text index not saved: {}", st.error().to_string());
      return;
    }
  }
  std::lock_guard lock(cache.build_mutex);
  cache.saved_seq = seq;
}

void Database::build_fts_index_once(std::stop_token stop) {
  FtsIndexCache& cache = state_->fts_index_cache;
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<FtsIndex> fresh;
  FtsLogOrigin origin;
  {
    auto guard = acquire();
    if (!guard) {
      VLOG_WARN("[Store] in-memory full-text index not built: {}", guard.error().to_string());
      return;
    }
    Connection& conn = **guard;
    const auto in_order = conn.read_in_order();  // every row of the table, and every entry's facets
    // One snapshot for the log position and the rows, so the copy follows the log from exactly there.
    auto tx = Transaction::begin(conn);
    if (!tx) return;
    auto log = fts_log_span(conn);
    if (!log) {
      VLOG_WARN("[Store] in-memory full-text index not built: {}", log.error().to_string());
      return;
    }
    auto built = FtsIndex::build(conn, *log, stop);
    if (!built) {
      if (!stop.stop_requested()) {
        VLOG_WARN("[Store] in-memory full-text index not built: {}", built.error().to_string());
      }
      return;
    }
    if (auto st = (*built)->read_facets(conn); !st) {
      VLOG_WARN("[Store] entry facets not read, filters go through SQLite: {}", st.error().to_string());
    }
    if (auto o = fts_log_origin(conn, log->newest)) origin = *o;
    (void)tx->commit();  // read-only: nothing to lose if it fails
    fresh = std::move(*built);
  }
  const auto rows = fresh->rows();
  // Saved before searches can reach it, so the save holds up none of them.
  if (auto st = fresh->save(fts_index_file(), origin); st) {
    std::lock_guard lock(cache.build_mutex);
    cache.saved_seq = fresh->log_seq();
  } else {
    VLOG_WARN("[Store] full-text index not saved: {}", st.error().to_string());
  }
  {
    auto write = cache.slot.lock_checked();
    if (!write) return;
    auto& index = **write;
    // A copy that searches moved past this one meanwhile is as current and stays.
    if (index && index->log_seq() >= fresh->log_seq()) return;
    index = std::move(fresh);
  }
  VLOG_INFO("[Store] in-memory full-text index ready: {} rows in {} ms", rows,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

Result<PoolGuard> Database::acquire() {
  PoolState& st = *state_;
  if (st.path.empty()) {
    return fail(StoreError::connection("no database file was given: the application opens the database and passes it down"));
  }
  bool built = false;
  {
    std::lock_guard lock(st.mutex);
    built = st.built;
  }
  if (!built) {
    // Built outside the pool's lock, so giving connections back never waits for a build (a migration of an
    // old file can take seconds).
    std::lock_guard building(st.build_mutex);
    {
      std::lock_guard lock(st.mutex);
      built = st.built;
    }
    if (!built) {
      auto fresh = open_pool(st);
      if (!fresh) return fail(fresh.error());
      std::lock_guard lock(st.mutex);
      st.idle = std::move(*fresh);
      st.built = true;
    }
  }

  const auto start = st.clock->now();
  std::unique_lock lock(st.mutex);
  while (st.idle.empty()) {
    const auto elapsed = st.clock->now() - start;
    if (elapsed >= st.acquire_timeout) {
      return fail(StoreError::connection("连接池获取超时（30s）：连接可能泄漏"));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(st.acquire_timeout - elapsed);
    st.returned.wait_for(lock, std::min<std::chrono::milliseconds>(st.wait_step, left + std::chrono::milliseconds(1)));
  }
  auto conn = std::move(st.idle.back());
  st.idle.pop_back();
  const std::size_t left_idle = st.idle.size();
  lock.unlock();

  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(st.clock->now() - start);
  if (waited >= st.slow_acquire_warn) {
    VLOG_WARN("[Store] 连接池等待 {}ms 才取到连接（剩余可用 {}）：有长持有者占着连接，排查是否在长事务/批量写入里持锁。",
              waited.count(), left_idle);
  }
  return PoolGuard(state_, std::move(conn));
}

Result<PoolGuard> Database::acquire_writer() {
  PoolState& st = *state_;
  std::unique_lock writer(st.writer_mutex, std::defer_lock);
  const auto start = st.clock->now();
  // Timed on the database's clock, like the wait for a connection; each single wait is one step of real time.
  while (!writer.try_lock_for(st.wait_step)) {
    if (st.clock->now() - start >= st.acquire_timeout) {
      return fail(StoreError::connection("写锁获取超时（30s）：有写入者长时间持有写锁"));
    }
  }
  auto guard = acquire();
  if (!guard) return fail(guard.error());
  guard->writer_ = std::move(writer);
  return guard;
}

std::optional<PoolGuard> Database::try_acquire() {
  PoolState& st = *state_;
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(st.mutex);
    if (!st.built || st.poisoned || st.idle.empty()) return std::nullopt;
    conn = std::move(st.idle.back());
    st.idle.pop_back();
  }
  return PoolGuard(state_, std::move(conn));
}

std::size_t Database::pool_available() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->built || state_->poisoned) return 0;
  return state_->idle.size();
}

std::uint64_t Database::db_size() const {
  std::error_code ec;
  auto size = fs::file_size(state_->path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

const fs::path& Database::path() const { return state_->path; }
std::shared_ptr<const StoreHooks> Database::hooks() const { return state_->current_hooks(); }

void Database::set_hooks(StoreHooks hooks) {
  auto fresh = std::make_shared<const StoreHooks>(std::move(hooks));
  std::lock_guard lock(state_->hooks_mutex);
  state_->hooks = std::move(fresh);
}

const Clock& Database::clock() const { return *state_->clock; }
EmbeddingCache& Database::embedding_cache() const { return state_->embedding_cache; }
FtsIndexCache& Database::fts_index_cache() const { return state_->fts_index_cache; }
UnsavedSnapshots& Database::unsaved_snapshots() const { return state_->unsaved_snapshots; }
SearchGate& Database::search_gate() const { return state_->search_gate; }

fs::path default_db_path(const DataFolder& folder) {
  return folder.user_data() / "velkor.db";
}

Database& no_database() {
  // Holds no connection and no thread, so it may outlive everything else.
  static Database* const db = new Database(DatabaseOptions{});
  return *db;
}

Result<std::string> database_token(Connection& conn) {
  auto stmt = conn.prepare("SELECT token FROM store_identity LIMIT 1");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::string();
  return stmt->text(0);
}

// ---- migrations ----

namespace {

[[nodiscard]] Result<bool> column_exists(Connection& conn, std::string_view table, std::string_view column) {
  auto stmt = conn.prepare(
      fmt::format("SELECT COUNT(*) > 0 FROM pragma_table_info('{}') WHERE name = '{}'", table, column));
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return false;
  auto v = stmt->integer(0);
  if (!v) return fail(v.error());
  return *v != 0;
}

}  // namespace

[[nodiscard]] Status ensure_column(Connection& conn, std::string_view table, std::string_view column,
                     std::string_view declaration) {
  auto exists = column_exists(conn, table, column);
  if (!exists) return fail(exists.error());
  if (*exists) return {};
  auto altered = conn.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
  if (altered) return {};
  // Another connection or process may have added it in the meantime.
  auto again = column_exists(conn, table, column);
  if (again && *again) return {};
  return altered;
}

}  // namespace velkor::store
