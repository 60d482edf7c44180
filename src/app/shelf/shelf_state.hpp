#pragma once
// The in-memory shelf: the recent conversations of each project, whole, so that switching back needs no
// database read. At most ten per project; the eleventh pushes the oldest of its project off the shelf (its
// stored snapshot stays, so it can still be switched back to by id).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/session.hpp"
#include "utils/clock.hpp"

namespace velkor::app::shelf {

inline constexpr std::size_t kShelfPerProject = 10;

// One row of the conversation list.
struct ShelfEntry {
  std::string id;
  std::string mode;  // "leader", "workflow" or "custom"
  std::string title;
  std::string preview;
  std::optional<std::string> project_tag;
  std::uint64_t message_count = 0;
  std::uint64_t updated_at = 0;  // ms since the Unix epoch

  bool operator==(const ShelfEntry&) const = default;
};

struct ShelfState {
  std::vector<std::string> order;  // newest first, each id once
  std::map<std::string, ShelfEntry> entries;
  std::map<std::string, session::Session> sessions;
  // Titles the user gave (a new chat's title, a rename) or the stored ones the warm-up found; they win
  // over derived titles.
  std::map<std::string, std::string> titles;
  bool warmed = false;

  // Shelves the conversation at the front; answers the id pushed off the shelf by the per-project bound.
  std::optional<std::string> put(ShelfEntry entry, session::Session session);
  // Takes the conversation off the shelf.
  std::optional<std::pair<ShelfEntry, session::Session>> take(const std::string& id);
  std::size_t bucket_len(const std::optional<std::string>& project_tag) const;
  // The title recorded for the id, if any.
  std::optional<std::string> title_of(const std::string& id) const;
};

// The list row of a conversation: the given title unless blank, else the derived one.
ShelfEntry build_entry(std::string id, std::string mode, const session::Session& session,
                       const std::optional<std::string>& title, std::optional<std::string> project_tag,
                       const Clock& clock = system_clock());

}  // namespace velkor::app::shelf
