#pragma once
// Stores a conversation's snapshot as it grows: a flush writes what the turns added since the last one
// (store::append_snapshot) while the stored text stays the same up to there, and the whole text when
// something before that changed, when the conversation is short, or when the additions have grown to half
// the whole text (so a long conversation costs each turn what it added, and the text is written whole a
// bounded number of times as it doubles).

#include <cstdint>
#include <optional>
#include <string>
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

  // Stores `session` under its id. One writer per session object: it relies on being the only caller of
  // the session's take_text_addition.
  [[nodiscard]] Status write(store::Database& db, const session::Session& session, std::string_view mode);

 private:
  // What the last write left in the store.
  struct Stored {
    std::string id;
    std::string mode;  // kept by the row from the whole write: another mode is written whole
    std::string head;  // the members before the messages, as stored
    std::uint64_t base_size = 0;
    std::uint64_t base_hash = 0;
    std::uint64_t cut = 0;  // where the stored whole text's messages end
    std::size_t messages_size = 0;  // the bytes of the messages' text stored so far
    std::size_t added_bytes = 0;  // stored in additions since the whole text
  };
  std::optional<Stored> stored_;
};

}  // namespace velkor::runtime
