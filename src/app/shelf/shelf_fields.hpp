/*
 * Ties the structs of shelf_list.hpp to JSON keys and value types, one constexpr record per
 * struct. The list's record takes the item, project and sort records as template arguments, so
 * those must stay defined above it; the draft conversation's record stands alone. Each string is
 * the key the pages see and the member pointer is the C++ side, so renaming a member leaves the
 * JSON unchanged, while changing a string changes it.
 */
#pragma once
// The descriptions of what the shelf's commands answer (shelf_list.hpp): written and typed for the pages
// from here. Include from .cpp files (and the page type generator).

#include "app/shelf/shelf_list.hpp"
#include "core/json_fields.hpp"

namespace velkor::app::shelf::shelf_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// The draft key depends on its predicate, which returns the flag itself: a row with draft false
// goes out without the key, so a reader must take its absence as false.
inline constexpr auto kItemRec = record<ShelfListItem>(
    "ShelfListItem", "", field<Text>("id", &ShelfListItem::id), field<Text>("mode", &ShelfListItem::mode),
    field<Text>("title", &ShelfListItem::title), field<Text>("preview", &ShelfListItem::preview),
    field<U64>("message_count", &ShelfListItem::message_count), field<U64>("updated_at", &ShelfListItem::updated_at),
    field<Flag>("is_active", &ShelfListItem::is_active),
    field<Flag>("draft", &ShelfListItem::draft, Presence::Default, Put::Always,
                [](const ShelfListItem& i) { return i.draft; }),
    field<Opt<Text>>("project_path", &ShelfListItem::project_path),
    field<I64>("created_at", &ShelfListItem::created_at));

// The key "auto" is a C++ keyword and cannot name a member, hence the differing member name.
inline constexpr auto kProjectRec = record<ShelfProject>(
    "ShelfProject", "", field<Text>("path", &ShelfProject::path), field<Text>("name", &ShelfProject::name),
    field<Flag>("is_current", &ShelfProject::is_current), field<Flag>("auto", &ShelfProject::automatic));

inline constexpr auto kSortPrefsRec =
    record<ShelfSortPrefs>("ShelfSortPrefs", "", field<Text>("group_order", &ShelfSortPrefs::group_order),
                           field<Text>("sort_key", &ShelfSortPrefs::sort_key));

// Both project arrays share kProjectRec, so a key added there appears in each.
inline constexpr auto kListRec = record<ShelfList>(
    "ShelfList", "", field<Flag>("can_switch", &ShelfList::can_switch), field<Text>("stage", &ShelfList::stage),
    field<List<Record<kItemRec>>>("items", &ShelfList::items),
    field<List<Record<kProjectRec>>>("projects", &ShelfList::projects),
    field<List<Record<kProjectRec>>>("archived_projects", &ShelfList::archived_projects),
    field<U32>("collapsed_limit", &ShelfList::collapsed_limit),
    field<Record<kSortPrefsRec>>("sort_prefs", &ShelfList::sort_prefs),
    field<List<Text>>("pinned_sessions", &ShelfList::pinned_sessions));

inline constexpr auto kDraftRec = record<ProjectChatDraft>(
    "ProjectChatDraft", "", field<Text>("id", &ProjectChatDraft::id), field<Text>("mode", &ProjectChatDraft::mode),
    field<Text>("project_path", &ProjectChatDraft::project_path));

}  // namespace velkor::app::shelf::shelf_fields
