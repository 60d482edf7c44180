// The full-text query builder: whatever the text holds, the query it builds is one FTS5 reads, run here
// against a real FTS5 table of the schema's form.

#include <memory>

#include "fuzz_check.hpp"
#include "store/fts_rows.hpp"
#include "store/memory_search.hpp"
#include "store/sqlite.hpp"

namespace {

velkor::store::Connection& connection() {
  static const auto conn = [] {
    auto opened = velkor::store::Connection::open(":memory:");
    FUZZ_CHECK(opened.has_value(), "cannot open an in-memory database");
    auto c = std::make_unique<velkor::store::Connection>(std::move(*opened));
    FUZZ_CHECK(c->execute(velkor::store::kCreateMemoryFts).has_value(), "cannot create the full-text table");
    return c;
  }();
  return *conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string query = velkor::store::build_fts_query(velkor::fuzz::as_text(data, size));
  if (query.empty()) return 0;
  auto stmt = connection().prepare("SELECT count(*) FROM memory_fts_v4 WHERE memory_fts_v4 MATCH ?1");
  FUZZ_CHECK(stmt.has_value(), "cannot prepare the search");
  FUZZ_CHECK(stmt->bind(1, query).has_value(), "cannot bind the query");
  FUZZ_CHECK(stmt->step().has_value(), "FTS5 refused the built query");
  return 0;
}
