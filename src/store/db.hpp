#pragma once
// The database file `velkor.db` and the small pool of connections through which every store operation
// reaches it: take a connection with acquire() (acquire_writer() to change the file), run statements on
// it, drop the guard to give it back. The application opens one Database and passes it down to whoever
// needs it; tests open their own.
//
// acquire() BLOCKS the calling thread for up to 30 s while every connection is out. Never call it (or any
// store operation) from a network worker or other coroutine thread: asynchronous callers must hand the
// store work to the blocking pool and await that.

#include <chrono>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "store/hooks.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace velkor {
class DataFolder;
}

namespace velkor::store {

class Connection;
struct EmbeddingCache;
struct FtsIndexCache;
class SearchGate;
class UnsavedSnapshots;

inline constexpr std::size_t kPoolSize = 4;
inline constexpr std::chrono::milliseconds kAcquireTimeout{30'000};
inline constexpr std::chrono::milliseconds kAcquireWaitStep{500};
inline constexpr std::chrono::milliseconds kSlowAcquireWarn{200};
// The longest the full-text index builder sleeps between looks for work it was not woken for (and between
// retries of snapshots that could not be stored).
inline constexpr std::chrono::seconds kIndexBuilderIdleWait{60};
// How long one statement waits for another process's write lock before it fails with "database is locked".
// Writers of this process queue on the pool's writer lock instead and never reach SQLite's wait.
inline constexpr int kBusyTimeoutMs = 5000;

struct DatabaseOptions {
  std::filesystem::path path;
  std::size_t pool_size = kPoolSize;
  // The time-out is measured on `clock`, so a fake clock can drive it; single waits on the condition
  // variable still last at most `wait_step` of real time.
  std::chrono::milliseconds acquire_timeout = kAcquireTimeout;
  std::chrono::milliseconds wait_step = kAcquireWaitStep;
  std::chrono::milliseconds slow_acquire_warn = kSlowAcquireWarn;
  int busy_timeout_ms = kBusyTimeoutMs;
  const Clock* clock = &system_clock();
  StoreHooks hooks;
};

struct PoolState;

// One connection taken out of the pool; dropping the guard gives it back (and wakes one waiter).
class PoolGuard {
 public:
  PoolGuard(PoolGuard&& other) noexcept;
  PoolGuard& operator=(PoolGuard&& other) noexcept;
  PoolGuard(const PoolGuard&) = delete;
  PoolGuard& operator=(const PoolGuard&) = delete;
  ~PoolGuard();

  // Dereferencing a guard that was moved from is a programming error and stops the program.
  Connection& operator*() const;
  Connection* operator->() const { return &**this; }

  // Whether this guard holds the pool's writer lock (see Database::acquire_writer).
  bool writer() const { return static_cast<bool>(writer_); }

  // The services and clock of the database this connection belongs to.
  std::shared_ptr<const StoreHooks> hooks() const;
  const Clock& clock() const;
  EmbeddingCache& embedding_cache() const;
  FtsIndexCache& fts_index_cache() const;

 private:
  friend class Database;
  PoolGuard(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn);
  void give_back() noexcept;

  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Connection> conn_;
  std::unique_lock<std::timed_mutex> writer_;  // released after the connection is back
};

class Database {
 public:
  explicit Database(DatabaseOptions options);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Builds the pool on first use (again after a failed build), then waits for an idle connection for at
  // most the acquire time-out. Blocking; see the note at the top of this file.
  [[nodiscard]] Result<PoolGuard> acquire();

  // Like acquire(), for a guard that may write: waits (within the same time-out) for the pool's writer lock
  // first, so the writers of this process take turns instead of racing for SQLite's lock, where a loaded
  // machine makes them fail with "database is locked". Writes still begin with BEGIN IMMEDIATE: another
  // process may hold the file's write lock, and SQLite's busy handler waits for that. Never call it while
  // holding another guard of the same database: the writer lock is taken before a connection.
  [[nodiscard]] Result<PoolGuard> acquire_writer();

  // A connection the pool holds idle right now, if it has one (and is built): never waits.
  std::optional<PoolGuard> try_acquire();

  // Starts reading back (fts_index_file) or building the in-memory copy of the full-text index
  // (store/fts_index.hpp) on a thread this object owns, and keeps that thread for the rebuilds searches ask for. Until a copy is ready, full-text searches
  // answer through FTS5, with the same results. The application calls it once after opening the database;
  // a second call while the thread runs does nothing.
  void start_fts_index_build();
  // Cancels a build under way and joins the thread; the destructor does the same.
  void stop_fts_index_build();
  // Waits up to `bound` for a copy of the full-text index to be ready; true when one is.
  bool wait_fts_index_ready(std::chrono::milliseconds bound) const;
  // The copy saved beside the database, read back at the next start when it is current (the builder saves
  // it after each build, after many followed changes and when stopped): the path with ".words" appended.
  std::filesystem::path fts_index_file() const;

  // Starts the thread that keeps the nearest-neighbour index (store/embedding_index.hpp): it reads the index
  // saved beside the database (embedding_index_file) when that file is current, else builds one from the
  // table; it saves the index after each build, after many followed changes and when stopped. Searches
  // never wait on a build: until an index is ready they compare the query with every stored vector. Semantic
  // searches start it themselves; a second call while it runs does nothing.
  void start_embedding_index();
  // Stops the thread, saving the index first when it moved past the saved file; the destructor does the same.
  void stop_embedding_index();
  // Waits up to `bound` for an index to be ready; true when one is.
  bool wait_embedding_index_ready(std::chrono::milliseconds bound) const;
  // The saved index: the database's path with ".hnsw" appended (its graph file lies beside it).
  std::filesystem::path embedding_index_file() const;

  // Idle connections right now; 0 before the pool is built. Never builds it, never fails.
  std::size_t pool_available() const;

  // Size of the database file in bytes; 0 when its metadata cannot be read.
  std::uint64_t db_size() const;

  const std::filesystem::path& path() const;
  std::shared_ptr<const StoreHooks> hooks() const;
  void set_hooks(StoreHooks hooks);
  const Clock& clock() const;
  EmbeddingCache& embedding_cache() const;
  FtsIndexCache& fts_index_cache() const;
  // Snapshots that could not be stored yet; the background thread of start_fts_index_build writes them
  // again each time it wakes.
  UnsavedSnapshots& unsaved_snapshots() const;
  // Searches hold it while they run; the background readers of the saved indexes give way to them.
  SearchGate& search_gate() const;

 private:
  void run_fts_index_builder(std::stop_token stop);
  void build_fts_index_once(std::stop_token stop);
  bool load_saved_fts_index(std::stop_token stop);
  // Saves the copy of the word index when it moved past the saved file; unless `always`, only when the log
  // would otherwise soon stop reaching back to the file.
  void save_fts_index(bool always);
  void run_embedding_index_worker(std::stop_token stop);

  std::shared_ptr<PoolState> state_;
};

// `velkor.db` in the folder `velkor` of the OS data directory, else `.velkor/velkor.db` (relative to the
// working directory), as `folder` found them. Creates nothing.
std::filesystem::path default_db_path(const DataFolder& folder);

// A database without a file, for code that was given none: every acquire() fails with a connection error
// saying so, and nothing is ever opened or created.
Database& no_database();

// The random token made once for this database file (empty in a file whose schema predates it).
[[nodiscard]] Result<std::string> database_token(Connection& conn);

// Adds the column when the table lacks it; a column another connection added meanwhile counts as success.
// Table, column and declaration are fixed texts of the schema, never outside input.
[[nodiscard]] Status ensure_column(Connection& conn, std::string_view table, std::string_view column,
                     std::string_view declaration);

}  // namespace velkor::store
