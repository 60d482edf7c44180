// Memory entries read back from the database file: whatever each of a row's columns holds (any type, any
// bytes, the execution steps' JSON included), the row reader answers an entry or an error, never a crash.
//
// Input: records of a type byte, a length byte and that many bytes, one per column of the entry.

#include <string>

#include "fuzz_check.hpp"
#include "store/memory.hpp"
#include "store/sqlite.hpp"

namespace {

velkor::store::Connection& connection() {
  static const auto conn = [] {
    auto opened = velkor::store::Connection::open(":memory:");
    FUZZ_CHECK(opened.has_value(), "cannot open an in-memory database");
    return std::make_unique<velkor::store::Connection>(std::move(*opened));
  }();
  return *conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  constexpr int kColumns = 26;
  std::string sql = "SELECT ";
  for (int i = 1; i <= kColumns; ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  auto stmt = connection().prepare(sql);
  FUZZ_CHECK(stmt.has_value(), "cannot prepare the row");
  for (int i = 1; i <= kColumns; ++i) {
    const unsigned char type = fuzz::take_choice(input);
    const std::size_t wanted = fuzz::take_choice(input);  // taken before the size is read
    const std::size_t length = std::min(wanted, input.size());
    const std::string_view bytes = input.substr(0, length);
    input.remove_prefix(length);
    switch (type % 5) {
      case 0: (void)stmt->bind_null(i); break;
      case 1: {
        std::int64_t value = 0;
        for (const char c : bytes.substr(0, 8)) value = (value << 8) | static_cast<unsigned char>(c);
        (void)stmt->bind(i, value);
        break;
      }
      case 2: (void)stmt->bind_blob(i, bytes); break;
      default: (void)stmt->bind(i, bytes); break;
    }
  }
  auto row = stmt->step();
  FUZZ_CHECK(row.has_value() && *row, "the row is missing");
  const auto entry = store::row_to_entry(*stmt);
  if (!entry) FUZZ_CHECK(!entry.error().to_string().empty(), "a failure without a message");
  return 0;
}
