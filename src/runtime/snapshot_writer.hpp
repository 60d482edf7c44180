#pragma once
// Stores a conversation's snapshot as it grows: a flush writes what the turns added since the last one
// (store::append_snapshot) while the stored text stays the same up to there, and the whole text when
// something before that changed, when the conversation is short, or when the additions have grown to half
// the whole text (so a long conversation costs each turn what it added, and the text is written whole a
// bounded number of times as it doubles).

#include <cstdint>
#include <string_view>

#include "utils/error.hpp"

namespace velkor::store {
class Database;
}
namespace velkor::session {
class Session;
}

namespace velkor::runtime {

class SnapshotWriter {
 public:
  // Texts below this size are always written whole.
  static constexpr std::size_t kWholeBelow = std::size_t{64} << 10;

  // Stores `session` under its id. What the last store left is kept with the session object (see
  // Session::StoredText), so any writer, and the loop and the shelf alike, add to one another's stores.
  [[nodiscard]] Status write(store::Database& db, const session::Session& session, std::string_view mode) const;
};

}  // namespace velkor::runtime
