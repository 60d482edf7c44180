#pragma once
// What the store keeps with a pooled connection between uses: values read from the database that many
// searches ask for again, each with the change stamp it was read at, so a value is used only while nothing
// changed the database since. Internal to the store.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"

namespace velkor::store {

struct ConnectionMemo {
  // The sessions of one project, sorted (project_sessions in memory_query.hpp).
  struct ProjectSessions {
    Connection::ChangeStamp stamp;
    std::string project_tag;
    std::shared_ptr<const std::vector<std::string>> sessions;
  };
  std::optional<ProjectSessions> project_sessions;

  // Rows of the tag index in ranges of tags (of one kind, or of every kind), as the filtered search counts
  // them to choose its way: exact, or at least `rows` when the count stopped at the bound it was asked for.
  // All read at `tag_rows_stamp`.
  struct TagRows {
    std::int64_t rows = 0;
    bool exact = false;
  };
  Connection::ChangeStamp tag_rows_stamp;
  std::map<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>, TagRows> tag_rows;
  // Ranges kept at most: a filter names a few tags, but nothing bounds how many it may name over time.
  static constexpr std::size_t kMaxTagRanges = 256;

  // Whether the function Connection::fts5_row_count asks FTS5 through is made on this connection.
  bool fts5_row_count_function = false;
};

}  // namespace velkor::store
