#pragma once
// The descriptions of the preferences records (config/preferences.hpp): the file form of preferences.json
// and the bookmarks and browser identity the settings commands exchange with the pages, read, written and
// typed for the pages from here, with the data folders the preferences page lists. Include from .cpp files
// (and the page type generator).

#include "config/data_dir_entry.hpp"
#include "core/json_fields.hpp"
#include "config/preferences.hpp"

namespace velkor::config::preferences_fields {

using namespace json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kBookmarkRec = record<ProjectBookmark>(
    "ProjectBookmark", "struct ProjectBookmark", field<Text>("name", &ProjectBookmark::name),
    field<Text>("path", &ProjectBookmark::path), field<Flag>("archived", &ProjectBookmark::archived, Presence::Default));

inline constexpr auto kIdentityRec = record<BrowserIdentity>(
    "BrowserIdentity", "struct BrowserIdentity", field<Text>("name", &BrowserIdentity::name),
    field<Text>("exe_path", &BrowserIdentity::exe_path),
    field<Opt<Text>>("user_data_dir", &BrowserIdentity::user_data_dir, Presence::Option, Put::IfSet));

inline constexpr auto kConnectionRec = record<BrowserConnection>(
    "BrowserConnection", "", field<Text>("url", &BrowserConnection::url),
    field<Opt<Text>>("name", &BrowserConnection::name), field<Opt<Text>>("exe_path", &BrowserConnection::exe_path),
    field<Opt<Text>>("user_data_dir", &BrowserConnection::user_data_dir));

inline constexpr auto kDataDirRec =
    record<DataDirEntry>("DataDir", "", field<Text>("key", &DataDirEntry::key), field<Text>("path", &DataDirEntry::path),
                         field<Flag>("exists", &DataDirEntry::exists));

// The session list's order as the page sets it, under the page's keys.
inline constexpr auto kSortPrefsRec =
    record<UserPreferences>("SessionSortPrefs", "", field<Text>("group_order", &UserPreferences::session_group_order),
                            field<Text>("sort_key", &UserPreferences::session_sort_key));

// The file's keys in the order they are written; the five without a Put are always written.
inline constexpr auto kPreferencesRec = record<UserPreferences>(
    "UserPreferences", "struct UserPreferences", field<Text>("language", &UserPreferences::language),
    field<Text>("project_dir", &UserPreferences::project_dir, Presence::Default),
    field<List<Record<kBookmarkRec>>>("project_bookmarks", &UserPreferences::project_bookmarks, Presence::Default,
                                      Put::IfNotEmpty),
    field<Text>("session_group_order", &UserPreferences::session_group_order, Presence::Default),
    field<Text>("session_sort_key", &UserPreferences::session_sort_key, Presence::Default),
    field<U32>("session_group_collapsed_limit", &UserPreferences::session_group_collapsed_limit, Presence::Default),
    field<List<Text>>("pinned_sessions", &UserPreferences::pinned_sessions, Presence::Default, Put::IfNotEmpty),
    field<Opt<Text>>("browser_cdp_url", &UserPreferences::browser_cdp_url, Presence::Option, Put::IfSet),
    field<Opt<Record<kIdentityRec>>>("browser_identity", &UserPreferences::browser_identity, Presence::Option,
                                     Put::IfSet));

}  // namespace velkor::config::preferences_fields
