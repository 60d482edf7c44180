#pragma once
// Thin RAII layer over the SQLite C API. Every failure comes back as a store error carrying SQLite's own
// text; the typed column readers fail on a value of the wrong storage type, so a row mapper can tell a
// malformed row from a good one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/error.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct fts5_tokenizer;
struct Fts5Tokenizer;

namespace velkor::store {

class StatementCache;
struct ConnectionMemo;

// An SQLite failure as the program-wide error: the bare-text store kind holding SQLite's message.
VelkorError sqlite_error(std::string message);

enum class ColumnType { Integer, Real, Text, Blob, Null };

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] Status bind(int index, std::string_view text);
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  [[nodiscard]] Status bind(int index, std::int64_t value);
  Status bind(int index, const std::optional<std::string>& text);
  [[nodiscard]] Status bind_null(int index);
  Status bind_blob(int index, std::string_view bytes);

  // Advances to the next row: true when a row is ready, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Steps a statement that yields no rows (or whose rows are of no interest) to its end.
  [[nodiscard]] Status run();
  // Makes the statement ready to run again with fresh bindings.
  void reset();
  // Makes the statement ready to run again with the same bindings.
  void rewind();

  int column_count() const;
  ColumnType column_type(int index) const;
  std::string column_name(int index) const;

  // Strict readers: a value of another storage type (NULL included) is a conversion error.
  [[nodiscard]] Result<std::string> text(int index) const;
  Result<std::int64_t> integer(int index) const;
  [[nodiscard]] Result<std::uint32_t> uint32(int index) const;
  Result<std::int32_t> int32(int index) const;
  // NULL reads as nothing; any other type but the expected one is a conversion error.
  [[nodiscard]] Result<std::optional<std::string>> optional_text(int index) const;
  Result<std::optional<std::uint32_t>> optional_uint32(int index) const;
  [[nodiscard]] Result<std::string> blob(int index) const;
  // The same bytes in place, valid until the statement moves on.
  [[nodiscard]] Result<std::string_view> blob_view(int index) const;
  Result<double> real(int index) const;
  // Any value as SQLite renders it in text (NULL as empty), valid until the statement moves on.
  std::string_view as_text(int index) const;
  // Virtual machine instructions run since the statement was prepared: a measure of its work so far that
  // does not depend on the machine's speed.
  std::int64_t vm_steps() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::weak_ptr<StatementCache> cache = {})
      : db_(db), stmt_(stmt), cache_(std::move(cache)) {}
  [[nodiscard]] Status check_bind(int rc) const;
  VelkorError type_error(int index) const;
  // Gives the statement back to the cache it came from, or finalizes it when it has none (any more).
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Expires with the connection: a statement that outlives it is finalized on its own.
  std::weak_ptr<StatementCache> cache_;
};

// Sets SQLite's file layer up the way the program reads databases (see Connection::open): once per
// process, before the first database is opened. SQLite's system-call table is shared by every connection
// of the process and may not change while one opens, so any code opening SQLite directly calls this first.
void map_sqlite_files_by_page();

class Connection {
 public:
  // Opens read-write, creating the file, URI names allowed, without SQLite's per-connection mutex:
  // a connection is only ever used by the one thread holding it. The error is SQLite's text.
  //
  // The files SQLite maps (PRAGMA mmap_size) are read a page at a time where a page is missing: a page
  // fault on a mapped file otherwise reads around it as much as the device's read-ahead (8 MiB on a
  // virtual disk seen here), and a look-up on a cold disk, a few pages of a b-tree, then waits for tens of
  // megabytes. Reads of a whole table take read_in_order().
  [[nodiscard]] static std::expected<Connection, std::string> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement of `sql`, ready to bind and run. The connection keeps the few most recently used statements
  // compiled: a statement handed out again for the same text comes reset, with no bindings and its
  // instruction count at zero, as a new one would; one still in use is never handed out twice (a nested use
  // of the same text gets a statement of its own).
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // Runs a batch of statements separated by semicolons.
  [[nodiscard]] Status execute(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  // The rowid of the most recent successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;
  std::string last_error() const;
  // Statements compiled on this connection and not yet finalized, those the connection keeps included.
  std::size_t compiled_statements() const;

  // Tells whether the database may have changed between two reads of it: a commit of any other connection
  // or process moves SQLite's data version, a change of this connection its change count. Inside a
  // transaction, the stamp of that transaction's snapshot.
  struct ChangeStamp {
    std::int64_t data_version = 0;
    std::int64_t own_changes = 0;
    bool operator==(const ChangeStamp&) const = default;
  };
  [[nodiscard]] Result<ChangeStamp> change_stamp();
  // Whether a write transaction is open: what it reads may yet be rolled back.
  bool in_write_transaction() const;
  // Between uses: gives back the cached pages no statement holds and the file's pages read through the
  // connection's memory map, which is made again at the next read.
  [[nodiscard]] Status release_memory();
  // What the store keeps with this connection between uses (store/connection_memo.hpp), each value with the
  // stamp it was read at.
  ConnectionMemo& memo();
  // How many rows the full-text table `table` (an FTS5 table of the store's own, named by a plain
  // identifier) holds, as FTS5 keeps the count for its ranking: a read of a row or two, where count(*) reads
  // every row of the table.
  [[nodiscard]] Result<std::int64_t> fts5_row_count(std::string_view table);

  // For a read of most of the file (an index build, a scan of every vector or entry): until the guard
  // goes, a missing page of the connection's map is read with the system's read-around, as a run of
  // pages, rather than alone (see open()). Take it outside a transaction (inside one the map in use
  // stays), on the thread that reads, and drop it on that thread before the connection. Only a matter of
  // speed: when the map cannot be made again, the reads go on through the one there is.
  class InOrderReads {
   public:
    InOrderReads(InOrderReads&& other) noexcept : conn_(other.conn_), mapped_(other.mapped_) { other.conn_ = nullptr; }
    InOrderReads& operator=(InOrderReads&&) = delete;
    ~InOrderReads();

   private:
    friend class Connection;
    InOrderReads(Connection* conn, std::int64_t mapped) : conn_(conn), mapped_(mapped) {}
    void remap();
    Connection* conn_;
    std::int64_t mapped_;
  };
  [[nodiscard]] InOrderReads read_in_order();

 private:
  friend class TextTokenizer;
  explicit Connection(sqlite3* db);
  void close() noexcept;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // destroyed before the connection is closed
  std::unique_ptr<ConnectionMemo> memo_;
};

// A tokenizer that full-text tables use, run outside any table: the very code that cut a table's text, so
// what it yields here is what the table indexed. One instance serves one thread at a time.
class TextTokenizer {
 public:
  // `name` is a tokenizer as a table's `tokenize` option names it, without arguments ("unicode61").
  [[nodiscard]] static Result<TextTokenizer> open(Connection& conn, std::string_view name);

  TextTokenizer(TextTokenizer&& other) noexcept;
  TextTokenizer& operator=(TextTokenizer&& other) noexcept;
  TextTokenizer(const TextTokenizer&) = delete;
  TextTokenizer& operator=(const TextTokenizer&) = delete;
  ~TextTokenizer();

  // Calls `on_token(ctx, token)` for each token of `text`, in order; `query` cuts the text as a query phrase
  // rather than as stored text.
  using OnToken = void (*)(void* ctx, std::string_view token);
  [[nodiscard]] Status tokenize(std::string_view text, bool query, OnToken on_token, void* ctx) const;

  template <typename F>
  [[nodiscard]] Status tokenize(std::string_view text, bool query, F&& on_token) const {
    return tokenize(
        text, query, [](void* ctx, std::string_view token) { (*static_cast<std::remove_reference_t<F>*>(ctx))(token); },
        &on_token);
  }

 private:
  TextTokenizer(std::unique_ptr<fts5_tokenizer> api, Fts5Tokenizer* instance);
  std::unique_ptr<fts5_tokenizer> api_;
  Fts5Tokenizer* instance_ = nullptr;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  // `begin_sql` is "BEGIN DEFERRED" or "BEGIN IMMEDIATE".
  [[nodiscard]] static Result<Transaction> begin(Connection& conn, std::string_view begin_sql = "BEGIN DEFERRED");
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  [[nodiscard]] Status commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

// A savepoint that is rolled back unless released: makes a group of statements all-or-nothing, inside a
// transaction or (starting one) outside. `name` is a fixed identifier of the code, never outside input.
class Savepoint {
 public:
  [[nodiscard]] static Result<Savepoint> begin(Connection& conn, std::string_view name);
  Savepoint(Savepoint&& other) noexcept : conn_(other.conn_), name_(std::move(other.name_)) { other.conn_ = nullptr; }
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();
  [[nodiscard]] Status release();

 private:
  Savepoint(Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
  Connection* conn_;
  std::string name_;
};

// Maps every remaining row with `map` (answering Result<T> or std::optional<T>). The lenient list readers of
// the store want exactly this: a row that fails to map is left out. A failure to step (a corrupt page, an I/O
// error, a lock that never came free) is the database failing, not the end of the rows: it is returned, so a
// caller never takes a cut-off list for the whole.
template <typename Map>
[[nodiscard]] auto collect_rows(Statement& stmt, Map map)
    -> Result<std::vector<typename std::invoke_result_t<Map, Statement&>::value_type>> {
  std::vector<typename std::invoke_result_t<Map, Statement&>::value_type> out;
  while (true) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (auto item = map(stmt)) out.push_back(std::move(*item));
  }
  return out;
}

// Calls `on_row(stmt)` for every remaining row, strictly: the first failure to step, or the first failure
// `on_row` answers, ends the walk and is returned.
template <typename OnRow>
[[nodiscard]] Status for_each_row(Statement& stmt, OnRow&& on_row) {
  while (true) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    if (Status st = on_row(stmt); !st) return st;
  }
}

// Virtual machine instructions run by the statements this thread has finished with, each counted when it
// goes (triggers included, the statements FTS5 runs inside a table not): what the thread's work cost in
// SQLite, whatever the machine's speed.
std::int64_t statement_steps_on_this_thread();

// The first two columns as texts; nothing when either is not text.
std::optional<std::pair<std::string, std::string>> text_pair(Statement& row);

// A JSON array of texts, bound as one parameter and read with json_each: a list of any length then takes one
// of the few variables a statement may have (SQLITE_LIMIT_VARIABLE_NUMBER). Bytes pass as they are (a stored
// id need not be valid UTF-8); only what would end or break a JSON string is escaped.
std::string json_text_array(std::span<const std::string_view> texts);
std::string json_text_array(std::span<const std::string> texts);

// "?1,?2,...,?n" starting at `first`, joined by `separator`.
std::string numbered_placeholders(std::size_t count, int first = 1, std::string_view separator = ",");

}  // namespace velkor::store
