/*
 * Keeps recent conversations in step across three containers: order holds the ids by recency,
 * while entries and sessions hold the row and the full conversation under the same id. Putting and
 * taking change all three together, and the per-project bound is enforced on each put. Recorded
 * titles live apart and survive both operations.
 */
#include "app/shelf/shelf_state.hpp"

#include <algorithm>

#include "app/shelf/titles.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::shelf {

std::optional<std::string> ShelfState::put(ShelfEntry entry, session::Session session) {
  const std::string id = entry.id;
  std::erase(order, id);
  order.insert(order.begin(), id);
  // Copied before entry is moved from, since the bound below still needs it.
  const std::optional<std::string> tag = entry.project_tag;
  entries.insert_or_assign(id, std::move(entry));
  sessions.insert_or_assign(id, std::move(session));
  if (bucket_len(tag) <= kShelfPerProject) return std::nullopt;
  // Searches from the oldest end, passing over other projects: with ten rows of A and one of B, an
  // eleventh A evicts the oldest A even if B is older.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto entry_it = entries.find(*it);
    if (entry_it == entries.end() || entry_it->second.project_tag != tag) continue;
    std::string evicted = *it;
    // A reverse iterator's base() points one element past it, so it is advanced first. The id was
    // copied out because this erase destroys the string.
    order.erase(std::next(it).base());
    entries.erase(evicted);
    sessions.erase(evicted);
    return evicted;
  }
  return std::nullopt;
}

std::optional<std::pair<ShelfEntry, session::Session>> ShelfState::take(const std::string& id) {
  auto it = std::find(order.begin(), order.end(), id);
  if (it == order.end()) return std::nullopt;
  order.erase(it);
  auto entry = entries.extract(id);
  auto session = sessions.extract(id);
  // An id lacking either half is already gone from all three containers here, so no partial record
  // stays behind.
  if (!entry || !session) return std::nullopt;
  return std::pair{std::move(entry.mapped()), std::move(session.mapped())};
}

// Conversations without a project tag compare equal and form a bucket of their own.
std::size_t ShelfState::bucket_len(const std::optional<std::string>& project_tag) const {
  return static_cast<std::size_t>(std::count_if(order.begin(), order.end(), [&](const std::string& id) {
    auto it = entries.find(id);
    return it != entries.end() && it->second.project_tag == project_tag;
  }));
}

std::optional<std::string> ShelfState::title_of(const std::string& id) const {
  auto it = titles.find(id);
  if (it == titles.end()) return std::nullopt;
  return it->second;
}

ShelfEntry build_entry(std::string id, std::string mode, const session::Session& session,
                       const std::optional<std::string>& title, std::optional<std::string> project_tag,
                       const Clock& clock) {
  ShelfEntry entry;
  entry.id = std::move(id);
  entry.mode = std::move(mode);
  // A title of only blanks counts as none; an accepted one is kept untrimmed.
  entry.title = title && !trim_white_space(*title).empty() ? *title : derive_title(session);
  entry.preview = derive_preview(session);
  entry.project_tag = std::move(project_tag);
  entry.message_count = session.messages.size();
  if (!session.messages.empty() && session.messages.back().timestamp) {
    entry.updated_at = *session.messages.back().timestamp;
  } else {
    entry.updated_at = session::timestamp_ms(clock);
  }
  return entry;
}

}  // namespace velkor::app::shelf
