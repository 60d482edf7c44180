#pragma once
// The database file `velkor.db` and the small pool of connections through which every store operation
// reaches it: take a connection with acquire(), run statements on it, drop the guard to give it back.
//
// acquire() BLOCKS the calling thread for up to 30 s while every connection is out. Never call it (or any
// store operation) from a network worker or other coroutine thread: asynchronous callers must hand the
// store work to the blocking pool and await that.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "store/hooks.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace velkor::store {

class Connection;
struct EmbeddingCache;
struct FtsIndexCache;

inline constexpr std::size_t kPoolSize = 4;
inline constexpr std::chrono::milliseconds kAcquireTimeout{30'000};
inline constexpr std::chrono::milliseconds kAcquireWaitStep{500};
inline constexpr std::chrono::milliseconds kSlowAcquireWarn{200};
inline constexpr int kBusyTimeoutMs = 5000;

struct DatabaseOptions {
  std::filesystem::path path;
  std::size_t pool_size = kPoolSize;
  // The time-out is measured on `clock`, so a fake clock can drive it; single waits on the condition
  // variable still last at most `wait_step` of real time.
  std::chrono::milliseconds acquire_timeout = kAcquireTimeout;
  std::chrono::milliseconds wait_step = kAcquireWaitStep;
  std::chrono::milliseconds slow_acquire_warn = kSlowAcquireWarn;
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
};

class Database {
 public:
  explicit Database(DatabaseOptions options);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Builds the pool on first use (again after a failed build), then waits for an idle connection for at
  // most the acquire time-out. Blocking; see the note at the top of this file.
  Result<PoolGuard> acquire();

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

 private:
  std::shared_ptr<PoolState> state_;
};

// `velkor.db` in the folder `velkor` of the OS data directory, else `.velkor/velkor.db` (relative to the
// working directory). Computed afresh; creates nothing.
std::filesystem::path default_db_path();

// The process-wide database at default_db_path(), fixed (and its folder created) on first use. Start-up
// installs the real services with install_process_hooks before the first store operation.
Database& process_database();
void install_process_hooks(StoreHooks hooks);

// The process-wide pool, for callers outside the store (shelf, memory commands, stall probe).
Result<PoolGuard> acquire();
std::size_t pool_available();
std::uint64_t db_size();

// Adds the column when the table lacks it; a column another connection added meanwhile counts as success.
// Table, column and declaration are fixed texts of the schema, never outside input.
Status ensure_column(Connection& conn, std::string_view table, std::string_view column,
                     std::string_view declaration);

}  // namespace velkor::store
