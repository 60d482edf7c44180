#include "store/sqlite.hpp"

#include "store/connection_memo.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <limits>
#include <vector>

namespace velkor::store {

VelkorError sqlite_error(std::string message) { return StoreError::other(std::move(message)); }

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

std::string error_text(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

}  // namespace

// ---- StatementCache ----

// The statements a connection keeps compiled, by their SQL text. Compiling is most of the cost of a short
// statement (a filtered search runs half a dozen, each compiled from a text of a few hundred bytes), and the
// store runs the same few texts again and again. Each kept statement is either lent to one Statement or idle,
// and idle ones are reset with no bindings, holding no lock and no read snapshot.
class StatementCache {
 public:
  // Enough for the texts one store call cycles through; more would keep statements of texts made once.
  static constexpr std::size_t kCapacity = 16;

  StatementCache() { entries_.reserve(kCapacity); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // Lent statements belong to their Statement, which finalizes them once it finds the cache gone.
  ~StatementCache() {
    for (auto& e : entries_) {
      if (!e.lent) sqlite3_finalize(e.stmt);
    }
  }

  // An idle kept statement of `sql`, lent from now on; nullptr when there is none.
  sqlite3_stmt* lend(std::string_view sql) noexcept {
    for (auto& e : entries_) {
      if (!e.lent && e.sql == sql) {
        e.lent = true;
        e.used = ++clock_;
        return e.stmt;
      }
    }
    return nullptr;
  }

  // Keeps `stmt`, just compiled from `sql`, as lent, in place of the least recently used idle statement when
  // there is no room. False, and `stmt` is not kept, when every kept statement is lent.
  bool keep(std::string_view sql, sqlite3_stmt* stmt) {
    std::string key(sql);  // the only step that can fail, taken before anything changes
    Entry fresh{std::move(key), stmt, true, ++clock_};
    if (entries_.size() < kCapacity) {
      entries_.push_back(std::move(fresh));  // within the reserved room: no allocation
      return true;
    }
    Entry* oldest = nullptr;
    for (auto& e : entries_) {
      if (!e.lent && (oldest == nullptr || e.used < oldest->used)) oldest = &e;
    }
    if (oldest == nullptr) return false;
    sqlite3_finalize(oldest->stmt);
    *oldest = std::move(fresh);
    return true;
  }

  // Takes back a lent statement, making it as a new one would be. False when `stmt` is not a kept one.
  bool give_back(sqlite3_stmt* stmt) noexcept {
    for (auto& e : entries_) {
      if (e.stmt != stmt) continue;
      // A failed run reports its error here again; the failure was answered when it happened.
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
      e.lent = false;
      return true;
    }
    return false;
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool lent;
    std::uint64_t used;  // when last lent, on clock_
  };
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = other.stmt_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

namespace {
thread_local std::int64_t t_finished_steps = 0;
}  // namespace

std::int64_t statement_steps_on_this_thread() { return t_finished_steps; }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  t_finished_steps += sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_VM_STEP, 0);
  if (auto cache = cache_.lock(); !cache || !cache->give_back(stmt_)) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  cache_.reset();
}

Status Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail(sqlite_error(error_text(db_, rc)));
}

Status Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, std::int64_t value) { return check_bind(sqlite3_bind_int64(stmt_, index, value)); }

Status Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_blob(int index, std::string_view bytes) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(error_text(db_, rc)));
}

Status Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::rewind() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

VelkorError Statement::type_error(int index) const {
  return sqlite_error(fmt::format("Invalid column type {} at index: {}, name: {}",
                                  type_name(sqlite3_column_type(stmt_, index)), index, column_name(index)));
}

Result<std::string> Statement::text(int index) const {
  if (index < 0 || index >= column_count()) return fail(sqlite_error(fmt::format("Invalid column index: {}", index)));
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return fail(type_error(index));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

Result<std::int64_t> Statement::integer(int index) const {
  if (index < 0 || index >= column_count()) return fail(sqlite_error(fmt::format("Invalid column index: {}", index)));
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return fail(type_error(index));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::uint32_t> Statement::uint32(int index) const {
  auto v = integer(index);
  if (!v) return fail(v.error());
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
    return fail(sqlite_error(fmt::format("Integer {} out of range at index {}", *v, index)));
  }
  return static_cast<std::uint32_t>(*v);
}

Result<std::int32_t> Statement::int32(int index) const {
  auto v = integer(index);
  if (!v) return fail(v.error());
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return fail(sqlite_error(fmt::format("Integer {} out of range at index {}", *v, index)));
  }
  return static_cast<std::int32_t>(*v);
}

Result<std::optional<std::string>> Statement::optional_text(int index) const {
  if (index >= 0 && index < column_count() && sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    return std::optional<std::string>{};
  }
  auto v = text(index);
  if (!v) return fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

Result<std::optional<std::uint32_t>> Statement::optional_uint32(int index) const {
  if (index >= 0 && index < column_count() && sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    return std::optional<std::uint32_t>{};
  }
  auto v = uint32(index);
  if (!v) return fail(v.error());
  return std::optional<std::uint32_t>(*v);
}

Result<std::string> Statement::blob(int index) const {
  auto bytes = blob_view(index);
  if (!bytes) return fail(bytes.error());
  return std::string(*bytes);
}

Result<std::string_view> Statement::blob_view(int index) const {
  if (index < 0 || index >= column_count()) return fail(sqlite_error(fmt::format("Invalid column index: {}", index)));
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return fail(type_error(index));
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(n));
}

Result<double> Statement::real(int index) const {
  if (index < 0 || index >= column_count()) return fail(sqlite_error(fmt::format("Invalid column index: {}", index)));
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(type_error(index));
  return sqlite3_column_double(stmt_, index);
}

// ---- Connection ----

namespace {

using MmapCall = void* (*)(void*, std::size_t, int, int, int, off_t);
std::atomic<MmapCall> g_sqlite_mmap{nullptr};
// Set while this thread reads a whole table (Connection::InOrderReads): the maps SQLite makes meanwhile,
// on this thread, for that connection, keep the read-around.
thread_local int t_in_order_reads = 0;

void* mmap_read_by_page(void* addr, std::size_t size, int prot, int flags, int fd, off_t offset) {
  void* map = g_sqlite_mmap.load(std::memory_order_acquire)(addr, size, prot, flags, fd, offset);
  // Only advice: refused, the faults read around as they would.
  if (map != MAP_FAILED && t_in_order_reads == 0) (void)::madvise(map, size, MADV_RANDOM);
  return map;
}

}  // namespace

// SQLite's own way to change the system calls of its file layer, once, before this program opens a
// database. Its mremap keeps the advice of the mapping it grows, and where it maps a new stretch instead,
// that goes through here too.
void map_sqlite_files_by_page() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr || vfs->xSetSystemCall == nullptr) return;
    const sqlite3_syscall_ptr original = vfs->xGetSystemCall(vfs, "mmap");
    if (original == nullptr) return;
    g_sqlite_mmap.store(reinterpret_cast<MmapCall>(original), std::memory_order_release);
    if (vfs->xSetSystemCall(vfs, "mmap", reinterpret_cast<sqlite3_syscall_ptr>(&mmap_read_by_page)) != SQLITE_OK) {
      VLOG_WARN("[Store] SQLite's file maps keep the system's read-around");
    }
  });
}

std::expected<Connection, std::string> Connection::open(const std::filesystem::path& path) {
  map_sqlite_files_by_page();
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(text));
  }
  sqlite3_extended_result_codes(db, 0);
  // One plan whatever the bound values: otherwise a statement whose LIKE pattern is a parameter is compiled
  // again each time it runs with another pattern, which undoes keeping it compiled. The store's patterns
  // begin with a wildcard, so the plan a value could have brought never applies to them.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  return Connection(db);
}

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_shared<StatementCache>()), memo_(std::make_unique<ConnectionMemo>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)), memo_(std::move(other.memo_)) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    memo_ = std::move(other.memo_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

Connection::InOrderReads Connection::read_in_order() {
  auto stmt = prepare("PRAGMA mmap_size");
  auto row = stmt ? stmt->step() : Result<bool>(false);
  auto mapped = row && *row ? stmt->integer(0) : Result<std::int64_t>(0);
  if (stmt) stmt->reset();
  if (!mapped || *mapped <= 0) return InOrderReads(nullptr, 0);
  ++t_in_order_reads;
  InOrderReads out(this, *mapped);
  out.remap();
  return out;
}

void Connection::InOrderReads::remap() {
  // Dropping the map and allowing it again leaves it to be made at the next read, on this thread: with
  // the read-around while the flag above is set, a page at a time once it is not.
  if (auto st = conn_->execute(fmt::format("PRAGMA mmap_size=0; PRAGMA mmap_size={};", mapped_)); !st) {
    VLOG_WARN("[Store] connection's file map not made again: {}", st.error().to_string());
  }
}

Connection::InOrderReads::~InOrderReads() {
  if (conn_ == nullptr) return;
  --t_in_order_reads;
  remap();
}

void Connection::close() noexcept {
  // The kept statements go first; statements still in use keep the connection open (closed as a zombie)
  // until they are finalized.
  cache_.reset();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (cache_) {
    if (sqlite3_stmt* kept = cache_->lend(sql)) return Statement(db_, kept, cache_);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_error(error_text(db_, rc)));
  }
  if (stmt == nullptr) return fail(sqlite_error("not an SQL statement (empty text)"));
  Statement out(db_, stmt);
  if (cache_ && cache_->keep(sql, stmt)) out.cache_ = cache_;
  return out;
}

std::size_t Connection::compiled_statements() const {
  std::size_t n = 0;
  if (db_ == nullptr) return n;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr; s = sqlite3_next_stmt(db_, s)) ++n;
  return n;
}

Status Connection::execute(std::string_view sql) {
  std::string owned(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : error_text(db_, rc);
    sqlite3_free(message);
    return fail(sqlite_error(std::move(text)));
  }
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Status Connection::release_memory() {
  if (db_ == nullptr || sqlite3_txn_state(db_, nullptr) != SQLITE_TXN_NONE) return {};
  sqlite3_db_release_memory(db_);
  sqlite3_int64 limit = -1;  // asks for the limit in force
  if (const int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_MMAP_SIZE, &limit); rc != SQLITE_OK) {
    return fail(sqlite_error(error_text(db_, rc)));
  }
  if (limit <= 0) return {};
  // A change of the limit unmaps the file; set back, it is mapped afresh when it is next read.
  if (Status st = execute("PRAGMA mmap_size=0"); !st) return st;
  return execute(fmt::format("PRAGMA mmap_size={}", limit));
}

Result<Connection::ChangeStamp> Connection::change_stamp() {
  auto stmt = prepare("PRAGMA data_version");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(sqlite_error("PRAGMA data_version returned no row"));
  auto version = stmt->integer(0);
  if (!version) return fail(version.error());
  return ChangeStamp{*version, sqlite3_total_changes64(db_)};
}

bool Connection::in_write_transaction() const { return sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_WRITE; }

ConnectionMemo& Connection::memo() {
  // A connection moved from has none; it gets a fresh one, as it has no database to keep anything of.
  if (!memo_) memo_ = std::make_unique<ConnectionMemo>();
  return *memo_;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, std::string_view begin_sql) {
  if (auto st = conn.execute(begin_sql); !st) return fail(st.error());
  return Transaction(conn);
}

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)conn_->execute("ROLLBACK");
}

Status Transaction::commit() {
  if (conn_ == nullptr) return fail(sqlite_error("transaction already finished"));
  auto st = conn_->execute("COMMIT");
  if (!st) return st;  // the destructor rolls back what is left
  conn_ = nullptr;
  return {};
}

std::string_view Statement::as_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::int64_t Statement::vm_steps() const { return sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_VM_STEP, 0); }

// ---- Savepoint ----

Result<Savepoint> Savepoint::begin(Connection& conn, std::string_view name) {
  if (auto st = conn.execute(fmt::format("SAVEPOINT {}", name)); !st) return fail(st.error());
  return Savepoint(conn, std::string(name));
}

Savepoint::~Savepoint() {
  if (conn_ != nullptr) (void)conn_->execute(fmt::format("ROLLBACK TO {0}; RELEASE {0}", name_));
}

Status Savepoint::release() {
  if (conn_ == nullptr) return fail(sqlite_error("savepoint already finished"));
  auto st = conn_->execute(fmt::format("RELEASE {}", name_));
  if (!st) return st;  // the destructor rolls back what is left
  conn_ = nullptr;
  return {};
}

// ---- TextTokenizer ----

namespace {

// The full-text extension's interface of a connection, handed out through a pointer-typed SQL value.
[[nodiscard]] Result<fts5_api*> fts5_interface(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(error_text(db, rc)));
  fts5_api* api = nullptr;
  rc = sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE && rc != SQLITE_OK) return fail(sqlite_error(error_text(db, rc)));
  if (api == nullptr || api->iVersion < 2) return fail(sqlite_error("this SQLite has no full-text extension"));
  return api;
}

// The rows of the table its argument names, from the count FTS5 keeps beside the table's index.
constexpr std::string_view kRowCountFunction = "velkor_fts5_rows";
void fts5_rows(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int, sqlite3_value**) {
  sqlite3_int64 rows = 0;
  if (const int rc = api->xRowCount(fts, &rows); rc != SQLITE_OK) {
    sqlite3_result_error_code(out, rc);
    return;
  }
  sqlite3_result_int64(out, rows);
}

}  // namespace

Result<std::int64_t> Connection::fts5_row_count(std::string_view table) {
  const bool plain = !table.empty() && std::all_of(table.begin(), table.end(), [](char c) { return ascii::is_alnum(c) || c == '_'; });
  if (!plain) return fail(sqlite_error(fmt::format("not a table name: '{}'", table)));
  if (!memo_->fts5_row_count_function) {
    auto api = fts5_interface(db_);
    if (!api) return fail(api.error());
    const std::string name(kRowCountFunction);
    if (const int rc = (*api)->xCreateFunction(*api, name.c_str(), nullptr, fts5_rows, nullptr); rc != SQLITE_OK) {
      return fail(sqlite_error(error_text(db_, rc)));
    }
    memo_->fts5_row_count_function = true;
  }
  // An auxiliary function runs for a row the query reads, so the first row is read; a table without one
  // holds none.
  auto stmt = prepare(fmt::format("SELECT {0}({1}) FROM {1} LIMIT 1", kRowCountFunction, table));
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::int64_t{0};
  return stmt->integer(0);
}

TextTokenizer::TextTokenizer(std::unique_ptr<fts5_tokenizer> api, Fts5Tokenizer* instance)
    : api_(std::move(api)), instance_(instance) {}

TextTokenizer::TextTokenizer(TextTokenizer&& other) noexcept
    : api_(std::move(other.api_)), instance_(other.instance_) {
  other.instance_ = nullptr;
}

TextTokenizer& TextTokenizer::operator=(TextTokenizer&& other) noexcept {
  if (this != &other) {
    if (instance_ != nullptr) api_->xDelete(instance_);
    api_ = std::move(other.api_);
    instance_ = other.instance_;
    other.instance_ = nullptr;
  }
  return *this;
}

TextTokenizer::~TextTokenizer() {
  if (instance_ != nullptr) api_->xDelete(instance_);
}

Result<TextTokenizer> TextTokenizer::open(Connection& conn, std::string_view name) {
  auto api = fts5_interface(conn.db_);
  if (!api) return fail(api.error());
  const std::string zname(name);
  void* user_data = nullptr;
  auto table = std::make_unique<fts5_tokenizer>();
  int rc = (*api)->xFindTokenizer(*api, zname.c_str(), &user_data, table.get());
  if (rc != SQLITE_OK) return fail(sqlite_error(fmt::format("no tokenizer named '{}'", name)));
  Fts5Tokenizer* instance = nullptr;
  rc = table->xCreate(user_data, nullptr, 0, &instance);
  if (rc != SQLITE_OK || instance == nullptr) {
    return fail(sqlite_error(fmt::format("tokenizer '{}' could not be created: {}", name, sqlite3_errstr(rc))));
  }
  return TextTokenizer(std::move(table), instance);
}

Status TextTokenizer::tokenize(std::string_view text, bool query, OnToken on_token, void* ctx) const {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(sqlite_error("text too long to tokenize"));
  }
  struct Sink {
    OnToken on_token;
    void* ctx;
  } sink{on_token, ctx};
  const int rc = api_->xTokenize(
      instance_, &sink, query ? FTS5_TOKENIZE_QUERY : FTS5_TOKENIZE_DOCUMENT, text.data(),
      static_cast<int>(text.size()), [](void* p, int, const char* token, int n, int, int) noexcept {
        auto* s = static_cast<Sink*>(p);
        try {
          s->on_token(s->ctx, std::string_view(token, static_cast<std::size_t>(n)));
        } catch (...) {
          return SQLITE_NOMEM;  // the only thing a token sink does that can fail is allocate
        }
        return SQLITE_OK;
      });
  if (rc != SQLITE_OK) return fail(sqlite_error(fmt::format("tokenizing failed: {}", sqlite3_errstr(rc))));
  return {};
}

std::optional<std::pair<std::string, std::string>> text_pair(Statement& row) {
  auto first = row.text(0);
  auto second = row.text(1);
  if (!first || !second) return std::nullopt;
  return std::pair{std::move(*first), std::move(*second)};
}

namespace {

template <typename Text>
std::string json_array_of(std::span<const Text> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : std::string_view(texts[i])) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

std::string json_text_array(std::span<const std::string_view> texts) { return json_array_of(texts); }
std::string json_text_array(std::span<const std::string> texts) { return json_array_of(texts); }

std::string numbered_placeholders(std::size_t count, int first, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += fmt::format("?{}", first + static_cast<int>(i));
  }
  return out;
}

}  // namespace velkor::store
