#pragma once
// What the session list is shown of the shelf (list_shelf_sessions), of a new project folder's draft
// conversation (create_project_chat) and of a resumed conversation (resume_latest_session). Written and
// typed for the pages from their descriptions (shelf_fields.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::app::shelf {

struct ShelfListItem {
  std::string id;
  std::string mode;
  std::string title;
  std::string preview;
  std::uint64_t message_count = 0;
  std::uint64_t updated_at = 0;  // ms since the Unix epoch
  bool is_active = false;
  bool draft = false;  // the draft of a new project folder's chat, not stored yet; written only when set
  std::optional<std::string> project_path;
  std::int64_t created_at = 0;  // ms since the Unix epoch
};

struct ShelfProject {
  std::string path;
  std::string name;
  bool is_current = false;
  bool automatic = false;  // listed for a conversation's folder, not bookmarked
};

struct ShelfSortPrefs {
  std::string group_order;
  std::string sort_key;
};

struct ShelfList {
  static constexpr std::string_view kCommandTypeName = "ShelfList";
  bool can_switch = false;
  std::string stage;  // "idle", "running" or "finalizing"
  std::vector<ShelfListItem> items;
  std::vector<ShelfProject> projects;
  std::vector<ShelfProject> archived_projects;
  std::uint32_t collapsed_limit = 0;
  ShelfSortPrefs sort_prefs;
  std::vector<std::string> pinned_sessions;
};

struct ProjectChatDraft {
  static constexpr std::string_view kCommandTypeName = "ProjectChatDraft";
  std::string id;
  std::string mode;
  std::string project_path;
};

void to_json(Json& j, const ShelfList& list);
void to_json(Json& j, const ProjectChatDraft& draft);

}  // namespace velkor::app::shelf
