// Conversations read back from the database file at start and on resume: whatever a row holds (a damaged
// file, another version's columns, any type in any column), the archive's readers answer a snapshot,
// nothing or an error, and never crash.
//
// Input: records of a type byte and up to 255 bytes, one per column of the row: id, created_at,
// updated_at, mode, snapshot, summary, and the archive row's session id and time.

#include <functional>
#include <string>

#include "fuzz_check.hpp"
#include "store/db.hpp"
#include "store/session.hpp"
#include "store/session_archive.hpp"
#include "store/sqlite.hpp"
#include "temp_folder.hpp"

namespace {

velkor::store::Database& database() {
  static velkor::store::Database db([] {
    velkor::store::DatabaseOptions options;
    options.path = velkor::fuzz::temp_folder() / "sessions.db";
    options.pool_size = 2;
    return options;
  }());
  return db;
}

// Binds the next column value the input chooses: null, an integer, text or a blob.
void bind_next(velkor::store::Statement& stmt, int index, std::string_view& input) {
  const unsigned char type = velkor::fuzz::take_choice(input);
  const std::size_t wanted = velkor::fuzz::take_choice(input);  // taken before the size is read
  const std::size_t length = std::min(wanted, input.size());
  const std::string_view bytes = input.substr(0, length);
  input.remove_prefix(length);
  switch (type % 4) {
    case 0: (void)stmt.bind_null(index); break;
    case 1: (void)stmt.bind(index, static_cast<std::int64_t>(std::hash<std::string_view>{}(bytes))); break;
    case 2: (void)stmt.bind(index, bytes); break;
    default: (void)stmt.bind_blob(index, bytes); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  {
    auto conn = database().acquire_writer();
    FUZZ_CHECK(conn.has_value(), "cannot open the database");
    FUZZ_CHECK((*conn)->execute("DELETE FROM sessions; DELETE FROM session_archive;").has_value(),
               "cannot clear the tables");
    // Values of any type go in as they are; one the schema refuses (a null in a NOT NULL column) leaves
    // the row out.
    auto insert = (*conn)->prepare(
        "INSERT OR REPLACE INTO sessions (id, created_at, updated_at, mode, snapshot, summary) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    FUZZ_CHECK(insert.has_value(), "cannot prepare the insert");
    for (int i = 1; i <= 6; ++i) bind_next(*insert, i, input);
    (void)insert->step();
    auto archive = (*conn)->prepare("INSERT OR REPLACE INTO session_archive (session_id, archived_at) VALUES (?1, ?2)");
    FUZZ_CHECK(archive.has_value(), "cannot prepare the archive insert");
    for (int i = 1; i <= 2; ++i) bind_next(*archive, i, input);
    (void)archive->step();
  }
  const std::string id(input.substr(0, 64));
  (void)store::get_live_snapshot(database(), id);
  (void)store::is_session_archived(database(), id);
  auto conn = database().acquire();
  FUZZ_CHECK(conn.has_value(), "cannot read the database");
  (void)store::latest_live_snapshot_with_conn(*conn);
  (void)store::list_live_snapshots_per_project_with_conn(*conn, 3);
  return 0;
}
