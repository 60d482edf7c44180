// The conversation-list commands of the shelf: resume, listing, switch, new chat, project chat, rename and
// archive. Refusals are short codes the clients turn into messages.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "config/preferences.hpp"
#include "core/project.hpp"
#include "memory/time_text.hpp"
#include "app/shelf/history.hpp"
#include "app/shelf/shelf.hpp"
#include "app/ui_record_fields.hpp"
#include "app/shelf/shelf_fields.hpp"
#include "app/shelf/titles.hpp"
#include "store/db.hpp"
#include "store/session.hpp"
#include "store/session_archive.hpp"
#include "store/time_text.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::app::shelf {
namespace {

// A title the user typed: trimmed; none when blank; ShelfInvalidTitle beyond 60 characters.
std::expected<std::optional<std::string>, CodedError> user_title(std::string_view raw) {
  std::string_view trimmed = trim_white_space(raw);
  // Blank is not an error at this point: new_chat goes on without a title, while rename turns the
  // same answer into a refusal.
  if (trimmed.empty()) return std::nullopt;
  // Measured after trimming, so blanks around a title do not count towards the limit.
  if (char_count(trimmed) > kUserTitleMaxChars) return std::unexpected(coded(TextCode::ShelfInvalidTitle));
  return std::string(trimmed);
}

// Cuts blanks and then any run of trailing slashes of either kind: " /work/app// " gives
// "/work/app", and "/" gives empty text. The result is a view into the argument, so it must not
// outlive it.
std::string_view trim_separators(std::string_view path) {
  path = trim_white_space(path);
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return path;
}

// Compares text after trimming, without asking the file system: letter case, links and slashes
// inside the path make a difference. Paths that trim to nothing match no other, not even each
// other, so conversations without a folder are not joined into one project.
bool same_project_path(std::string_view a, std::string_view b) {
  a = trim_separators(a);
  b = trim_separators(b);
  return !a.empty() && a == b;
}

// A blank name falls back to the folder's display name. `automatic` is false for the user's
// bookmarks and true for projects that are listed because a conversation belongs to them.
ShelfProject project_entry(std::string_view path, std::string_view name, std::string_view active_dir, bool automatic) {
  const std::string_view clean = trim_separators(path);
  std::string shown(trim_white_space(name));
  if (shown.empty()) shown = dir_display_name(clean);
  return ShelfProject{.path = std::string(clean),
                      .name = std::move(shown),
                      .is_current = same_project_path(clean, active_dir),
                      .automatic = automatic};
}

// Answers -1 for "no usable time stored", which list_sessions replaces with another source. A real
// time before 1970 is raised to 0 so that it cannot be mistaken for that mark.
std::int64_t stored_ms(const std::map<std::string, std::string>& created, const std::string& id) {
  auto it = created.find(id);
  if (it == created.end()) return -1;
  auto t = memory::parse_rfc3339(it->second);
  if (!t) return -1;
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count());
}

// Leaves project path, creation time and the draft flag unset; list_sessions fills those in once
// it has read them for the whole list.
ShelfListItem list_item(const ShelfEntry& e, bool active) {
  return ShelfListItem{.id = e.id,
                       .mode = e.mode,
                       .title = e.title,
                       .preview = e.preview,
                       .message_count = e.message_count,
                       .updated_at = e.updated_at,
                       .is_active = active};
}

}  // namespace

// Loads and parses the latest snapshot to find out, so a true answer means resuming would find a
// readable conversation with messages. It costs as much as the load itself.
bool Shelf::has_resume_candidate() { return load_latest_mirror().has_value(); }

// The resumed conversation comes back as the window showed it before the restart: the same records a chat
// switch reads (tool cards, appended instructions, every answer), not a poorer list of its own.
std::expected<std::vector<HistoryMessage>, CodedError> Shelf::resume_latest_session() {
  if (auto refusal = refuse_when_busy()) return std::unexpected(std::move(*refusal));
  auto latest = load_latest_mirror();
  if (!latest) return std::unexpected(coded(TextCode::ShelfNoResume));
  // Read before set_mode below, since afterwards the old mode is gone and the change could no
  // longer be noticed.
  const std::string before = current_mode();
  // These are references into `latest`, which therefore has to stay alive and unmoved until the
  // history has been extracted.
  auto& [mode, session] = *latest;
  const std::string json = session.to_json_text();
  {
    // The cell is checked before the mode is changed, so a poisoned one ends the command with
    // nothing altered. The draft goes because the resumed conversation takes its place as the
    // active one.
    auto guard = pending_.lock_checked();
    if (!guard) return std::unexpected(coded(TextCode::PoisonedLock));
    (*guard)->backup = json;
    (*guard)->draft.reset();
  }
  deps_.set_mode(mode);
  // Other modes have no enhanced choice, so the flag is left as it was for them.
  if (mode == "workflow") deps_.set_workflow_enhanced_mode(deps_.workflow_enhanced_for(session.id));
  // The window shows the conversation under the mode it goes on in, as after a switch: its next message is
  // sent in that mode.
  if (const std::string after = normalize_mode(mode); after != before) emit(agent::events::ModeChanged{.mode = after});
  return extract_history(session);
}

void to_json(Json& j, const ShelfList& list) { j = records::write_record<shelf_fields::kListRec>(list); }
void to_json(Json& j, const ProjectChatDraft& draft) { j = records::write_record<shelf_fields::kDraftRec>(draft); }

// Collects rows in steps: first the active conversation, then the shelved ones, then stored times
// and paths for all of these ids together, and last the projects and pins from the preferences.
// Parts that cannot be read are left out or replaced by a fallback; the list itself does not fail.
ShelfList Shelf::list_sessions() {
  const std::uint8_t stage = deps_.signals.execution_stage();
  const bool queue_empty = deps_.inbox.append_queue_empty();
  const std::string mode = current_mode();

  struct Item {
    ShelfListItem item;
    std::string id;
  };
  std::vector<Item> items;
  std::optional<std::string> active_id;
  // Creation times known from memory, used for a conversation whose row gives none, such as a
  // draft or one not yet stored.
  std::map<std::string, std::uint64_t> birth;
  std::optional<std::pair<std::string, std::string>> draft_path;

  // Adds the conversation as the active row. It reads the database and takes the shelf lock, so it
  // is called when neither the agents nor the pending cell is held.
  auto push_active = [&](const session::Session& session) {
    std::string item_mode = mode;
    if (deps_.database) {
      // The mode stored with the conversation takes precedence over the current one; without a
      // stored snapshot the current mode stands.
      if (auto row = store::get_snapshot(*deps_.database, session.id); row && *row) item_mode = (*row)->mode;
    }
    ShelfEntry entry = build_entry(session.id, item_mode, session, shelved_title(session.id),
                                   project_tag_of(session.id), *deps_.clock);
    active_id = entry.id;
    // The first message's time is taken as the birth when it has one; otherwise the entry's update
    // time serves.
    birth[entry.id] = !session.messages.empty() && session.messages.front().timestamp
                          ? *session.messages.front().timestamp
                          : entry.updated_at;
    items.push_back({list_item(entry, true), entry.id});
  };

  std::optional<DraftSession> draft;
  std::optional<std::string> backup;
  // Copied out and released before the agents are entered, because the agents come first in the
  // lock order and must not be awaited with this cell held.
  if (auto guard = pending_.lock_checked()) {
    draft = (*guard)->draft;
    backup = (*guard)->backup;
  }
  std::optional<session::Session> active;
  deps_.agents->with_agents([&](AgentView& agents) {
    // The conversation is copied so that building its row, with several database reads, happens
    // after the agents are free again.
    if (const session::Session* s = agents.session(agent_for_mode(mode))) active = *s;
  });
  // One active row at most, by rank: the agent's own conversation, then a draft of the current
  // mode, then the one handed over for the next run. A draft made in another mode is passed over
  // and the backup gets its chance.
  if (active) {
    push_active(*active);
  } else if (draft && draft->mode == mode) {
    ShelfListItem item = list_item(ShelfEntry{.id = draft->id, .mode = draft->mode,
                                              .updated_at = static_cast<std::uint64_t>(draft->created_at_ms)},
                                   true);
    item.draft = true;
    items.push_back({std::move(item), draft->id});
    active_id = draft->id;
    birth[draft->id] = static_cast<std::uint64_t>(draft->created_at_ms);
    draft_path = std::pair{draft->id, draft->project_path};
  } else if (backup) {
    // A backup that does not parse gives no active row; the shelved conversations are still
    // listed.
    auto parsed = session::Session::from_json_text(*backup);
    if (parsed) {
      std::optional<std::string> stored_mode;
      if (deps_.database) {
        if (auto row = store::get_snapshot(*deps_.database, parsed->id); row && *row) stored_mode = (*row)->mode;
      }
      // A backup stored under another mode is not shown as active here. Both sides are in
      // normalized form, so an odd stored text counts as "leader". Without a stored mode the
      // backup is accepted.
      if (stored_mode && normalize_mode(*stored_mode) != mode) {
        VLOG_WARN("[Shelf] backup 归属错位（id={}），跳过 active 回退防跨 mode 串会话", std::string(take_chars(parsed->id, 8)));
      } else {
        push_active(*parsed);
      }
    }
  }

  if (auto guard = state_.lock_checked()) {
    for (const auto& id : (*guard)->order) {
      // A conversation handed over without an agent sits on the shelf and in the backup at once;
      // this keeps it from being listed twice.
      if (active_id && id == *active_id) continue;
      auto it = (*guard)->entries.find(id);
      if (it == (*guard)->entries.end()) continue;
      items.push_back({list_item(it->second, false), id});
    }
  }

  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  std::map<std::string, std::string> created;
  std::map<std::string, std::string> paths;
  // A failed read leaves its map empty. Times then come from `birth` or the update time, and the
  // project paths are simply absent.
  if (deps_.database) {
    if (auto read = store::list_created_at(*deps_.database, ids)) created = std::move(*read);
    if (auto read = store::session_project_paths(*deps_.database, ids)) paths = std::move(*read);
  }
  // Newest creation first, and equal times by id so that the order is the same on every call. An
  // unknown time counts as 0: with a at 2000, b unknown and c at 5000 the order is c, a, b.
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    const std::int64_t ta = std::max<std::int64_t>(0, stored_ms(created, a.id));
    const std::int64_t tb = std::max<std::int64_t>(0, stored_ms(created, b.id));
    if (ta != tb) return ta > tb;
    return a.id < b.id;
  });
  // The draft has its folder in memory alone, so it is added after the stored paths. This has to
  // come before the loops below, which read the map for both the rows and the projects.
  if (draft_path) paths[draft_path->first] = draft_path->second;

  // `held` keeps this set of preferences alive while `prefs` refers into it, even if new ones are
  // published meanwhile.
  const auto held = preferences();
  const config::UserPreferences& prefs = *held;
  ShelfList out;
  for (auto& item : items) {
    auto path = paths.find(item.id);
    if (path != paths.end()) item.item.project_path = path->second;
    std::int64_t created_ms = stored_ms(created, item.id);
    // No usable stored time: the birth noted above is used, or the last update for a shelved
    // conversation, which has no entry there.
    if (created_ms < 0) {
      auto b = birth.find(item.id);
      created_ms = static_cast<std::int64_t>(b != birth.end() ? b->second : item.item.updated_at);
    }
    item.item.created_at = created_ms;
    out.items.push_back(item.item);
  }

  auto& projects = out.projects;
  for (const auto& bookmark : prefs.project_bookmarks) {
    if (trim_white_space(bookmark.path).empty()) continue;
    (bookmark.archived ? out.archived_projects : projects)
        .push_back(project_entry(bookmark.path, bookmark.name, prefs.project_dir, false));
  }
  // Adds folders that have conversations but no bookmark. Each one added joins `projects` and is
  // found by the second test, so three conversations in "/work/app" yield one project.
  for (const auto& item : items) {
    auto path = paths.find(item.id);
    if (path == paths.end() || trim_white_space(path->second).empty()) continue;
    // Archived bookmarks are part of this test too. Otherwise a project the user put away would
    // come back as an automatic one as soon as one of its conversations is listed.
    const bool known = std::any_of(prefs.project_bookmarks.begin(), prefs.project_bookmarks.end(),
                                   [&](const auto& b) { return same_project_path(b.path, path->second); }) ||
                       std::any_of(projects.begin(), projects.end(), [&](const ShelfProject& p) {
                         return same_project_path(p.path, path->second);
                       });
    if (!known) projects.push_back(project_entry(path->second, "", prefs.project_dir, true));
  }

  std::set<std::string> listed(ids.begin(), ids.end());
  // Keeps the order of the pins and leaves out those whose conversation is not in this list; the
  // preferences themselves are not changed.
  for (const auto& id : prefs.normalized_pinned_sessions()) {
    if (listed.contains(id)) out.pinned_sessions.push_back(id);
  }

  // The same two conditions as refuse_when_busy, taken from the values read at the start, so the
  // answer describes that moment. A command checks again for itself.
  out.can_switch = stage == kStageIdle && queue_empty;
  out.stage = stage == kStageIdle ? "idle" : stage == kStageRunning ? "running" : "finalizing";
  // A stored 0 stands for "not set" and becomes 6; other values pass unchanged.
  out.collapsed_limit = prefs.session_group_collapsed_limit == 0 ? 6u : prefs.session_group_collapsed_limit;
  out.sort_prefs = {.group_order = prefs.normalized_session_group_order(),
                    .sort_key = prefs.normalized_session_sort_key()};
  return out;
}

// Takes the target out of memory or the store, files the current conversation away and puts the
// target in its place. Checks that can refuse the target come before the mode and the agents are
// touched.
std::expected<void, CodedError> Shelf::switch_session(const std::string& id, const std::optional<std::string>& mode) {
  if (auto refusal = refuse_when_busy()) return std::unexpected(std::move(*refusal));
  const std::string current = current_mode();
  // No mode given means the current one, so a conversation of another mode is then refused as a
  // mismatch and not silently followed.
  const std::string target = mode ? normalize_mode(*mode) : current;
  std::optional<std::pair<ShelfEntry, session::Session>> taken;
  {
    auto guard = state_.lock_checked();
    if (!guard) return std::unexpected(coded(TextCode::PoisonedLock));
    auto it = (*guard)->entries.find(id);
    // Tested before take, which removes the conversation from the shelf: a refused switch must
    // leave it there. An id that is not shelved passes on to the stored snapshot.
    if (it != (*guard)->entries.end() && it->second.mode != target) return std::unexpected(coded(TextCode::ShelfModeMismatch));
    taken = (*guard)->take(id);
  }
  const char* source = "the shelf in memory";
  if (!taken) {
    auto stored = read_mirror(id);
    if (!stored) return std::unexpected(coded(TextCode::ShelfNotFound));
    if (stored->first != target) return std::unexpected(coded(TextCode::ShelfModeMismatch));
    source = "the mirror on disk";
    ShelfEntry entry = build_entry(stored->second.id, stored->first, stored->second, shelved_title(stored->second.id),
                                   project_tag_of(stored->second.id), *deps_.clock);
    taken.emplace(std::move(entry), std::move(stored->second));
  }
  ShelfEntry& entry = taken->first;
  session::Session& session = taken->second;
  VLOG_INFO("[Shelf] 目标会话来源={}，携带提示词快照={}", source, session.prompt_snapshot.has_value());
  // Asked before the agents are locked, so the callback does not run under that lock. For targets
  // other than "workflow" the result is false and the callback is not called.
  const bool enhanced = target == "workflow" && deps_.workflow_enhanced_for(entry.id);
  if (target != current) {
    deps_.set_mode(target);
  }

  const bool locked = deps_.agents->with_agents([&](AgentView& agents) {
    // Uses the mode from before the switch, since the current mode may already be the target. It
    // has to precede replace_session, which would overwrite the conversation when both modes share
    // one agent.
    archive_active(agents, current);
    const AgentKind kind = agent_for_mode(target);
    // An existing agent gets the conversation exchanged in place; without one the backup carries
    // it to the next run.
    if (agents.session(kind) != nullptr) {
      agents.replace_session(kind, session);
      if (kind == AgentKind::Workflow) agents.set_workflow_enhanced(enhanced);
      // The runtime answers the conversation in its mode, also a turn whose message names none (a hand-off
      // report): a leader conversation taken over from the custom mode is not the custom agent's.
      if (kind == AgentKind::Leader) agents.set_leader_mode(target);
      VLOG_INFO("[Shelf] 切换到会话 {} ({} -> {})", entry.id, current, target);
      return;
    }
    // No agent yet: the next run takes the conversation up from the backup; until then it stays listed.
    if (auto guard = pending_.lock_checked()) (*guard)->backup = session.to_json_text();
    if (auto guard = state_.lock_checked()) (void)(*guard)->put(entry, session);
    VLOG_INFO("[Shelf] 无 agent 槽，降级 backup 中转切换会话 {} ({} -> {})", entry.id, current, target);
  });
  // False means the body could not run on the agents, so neither the agent nor the backup has
  // received the conversation.
  if (!locked) {
    // The conversation goes back on the shelf: it is only in memory, and a failed switch must not lose it.
    if (auto guard = state_.lock_checked()) (void)(*guard)->put(std::move(entry), std::move(session));
    return std::unexpected(coded(TextCode::PoisonedLock));
  }
  clear_draft_session();
  // Called for every target, so leaving an enhanced workflow conversation for a leader one turns
  // the flag off.
  deps_.set_workflow_enhanced_mode(enhanced);
  // Sent to the phones alone, unlike the mode change after it, which goes to the sink for
  // everyone.
  emit_to_phones(agent::events::SessionChanged{.session_id = entry.id});
  if (target != current) emit(agent::events::ModeChanged{.mode = target});
  changed();
  return {};
}

// Files the current conversation, empties its agent and clears what could bring it back. The title
// is kept aside, because the new conversation does not exist until a run creates it.
std::expected<std::string, CodedError> Shelf::new_chat(const std::optional<std::string>& raw_title) {
  if (auto refusal = refuse_when_busy()) return std::unexpected(std::move(*refusal));
  std::optional<std::string> title;
  if (raw_title) {
    // Checked before anything is archived or dropped, so a title that is too long leaves the
    // current conversation open.
    auto checked = user_title(*raw_title);
    if (!checked) return std::unexpected(std::move(checked.error()));
    title = std::move(*checked);
  }
  const std::string mode = current_mode();
  const std::string id = new_uuid_v4();
  // Filing and dropping happen under one hold of the agents, so no message can be added between
  // them and be lost with the drop.
  const bool locked = deps_.agents->with_agents([&](AgentView& agents) {
    archive_active(agents, mode);
    agents.drop(agent_for_mode(mode));
  });
  if (!locked) return std::unexpected(coded(TextCode::PoisonedLock));
  if (mode == "workflow") deps_.set_workflow_enhanced_mode(false);
  // The title is assigned even when none was given, which clears one left from an earlier new chat
  // that never started. The backup must go as well, or the next run would take up the old
  // conversation.
  if (auto guard = pending_.lock_checked()) {
    (*guard)->backup.reset();
    (*guard)->pending_title = title;
    (*guard)->draft.reset();
  }
  if (deps_.forget_conversation) deps_.forget_conversation();
  VLOG_INFO("[Shelf] 新建对话：归档并清空当前 {} 槽（回到欢迎页，标题已记录于诞生点消费）", mode);
  emit(agent::events::SessionChanged{.session_id = id});
  changed();
  return id;
}

std::expected<ProjectChatDraft, CodedError> Shelf::create_project_chat() {
  const std::string mode = current_mode();
  // Copied into a string because the preferences object behind the view may be released at the end
  // of this statement.
  const std::string dir(trim_white_space(preferences()->project_dir));
  // A folder for which no project tag can be made is refused like a missing one, since its
  // conversations could not be grouped under it.
  if (dir.empty() || !active_project_tag(dir)) return std::unexpected(coded(TextCode::ShelfNoProjectDir));
  if (auto refusal = refuse_when_busy()) return std::unexpected(std::move(*refusal));
  DraftSession draft{new_uuid_v4(), mode, dir, static_cast<std::int64_t>(now_ms())};
  // There is room for one draft, so a second call replaces the first. The running agent and its
  // conversation are left as they are.
  if (auto guard = pending_.lock_checked()) (*guard)->draft = draft;
  VLOG_INFO("[Shelf] 新建项目文件夹：草稿对话 {} @ {}（内存态，不落库）", draft.id, dir);
  emit(agent::events::ShelfUpdated{});
  changed();
  return ProjectChatDraft{.id = draft.id, .mode = draft.mode, .project_path = draft.project_path};
}

namespace {

// A rename of an id no conversation has would store a row and a title for nothing. Known are the shelved
// ones, the ones with a row, each agent's active one (which may have no row yet), the draft and the
// conversation handed over to the next run. A store that cannot be read is its error: the row may be there.
Result<bool> names_a_conversation(Shelf& shelf, const std::string& id) {
  // Sources are asked from cheap to costly: memory first, then the database, and the parsing of
  // the handed-over JSON last.
  if (shelf.shelved_entry(id)) return true;
  if (const auto& db = shelf.deps().database) {
    auto row = store::get_session(*db, id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) return true;
  }
  bool active = false;
  shelf.deps().agents->with_agents([&](AgentView& agents) {
    // Two kinds are enough, because the leader agent also serves the "custom" mode.
    for (AgentKind kind : {AgentKind::Leader, AgentKind::Workflow}) {
      if (const session::Session* s = agents.session(kind); s != nullptr && s->id == id) active = true;
    }
  });
  if (active) return true;
  // An absent draft compares unequal to any id, so no separate test for "none" is needed.
  if (shelf.draft_id() == id) return true;
  if (const std::optional<std::string> backup = shelf.handed_conversation()) {
    if (auto handed = session::Session::from_json_text(*backup); handed && handed->id == id) return true;
  }
  return false;
}

}  // namespace

// Works during a run too, as it changes titles and not messages; there is no busy check here,
// unlike in switch and archive.
std::expected<void, CodedError> Shelf::rename(const std::string& id, const std::string& raw_title) {
  auto checked = user_title(raw_title);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!*checked) return std::unexpected(coded(TextCode::ShelfInvalidTitle));
  const std::string title = **checked;
  auto known = names_a_conversation(*this, id);
  // A store failure is passed on in its own words and not as "not found", so the user is not told
  // that an existing conversation is missing.
  if (!known) return std::unexpected(coded(TextCode::Detail, known.error().to_string()));
  if (!*known) return std::unexpected(coded(TextCode::ShelfNotFound));
  // The row is read before anything changes: one that could not be read is answered as the store's error,
  // not written afresh over its counters, parent and depth.
  std::optional<store::SessionRow> row;
  if (deps_.database) {
    auto existing = store::get_session(*deps_.database, id);
    if (!existing) return std::unexpected(coded(TextCode::Detail, existing.error().to_string()));
    row = std::move(*existing);
    // A known conversation may have no row yet, for instance one that is active but not stored. It
    // gets a minimal row with both times set to the same instant; upsert_meta_row fills in the
    // counters later.
    if (!row) {
      row.emplace();
      row->id = id;
      row->created_at = row->updated_at = store::rfc3339_utc(deps_.clock->wall_now());
    }
    row->summary = title;
  }
  {
    auto guard = state_.lock_checked();
    if (!guard) return std::unexpected(coded(TextCode::PoisonedLock));
    (*guard)->titles[id] = title;
    // The title lives in two places: the titles map, which also covers ids that are not shelved,
    // and the shelved entry that list_sessions shows. Both change under one lock, so a reader does
    // not see them differ.
    if (auto it = (*guard)->entries.find(id); it != (*guard)->entries.end()) it->second.title = title;
  }
  if (row) {
    if (auto st = store::upsert_session(*deps_.database, *row); !st) return std::unexpected(coded(TextCode::Detail, st.error().to_string()));
  }
  emit(agent::events::ShelfUpdated{});
  changed();
  return {};
}

// Works on conversations held on the shelf in memory. An id that is not there is answered as not
// found, even if the store has a snapshot of it.
std::expected<void, CodedError> Shelf::archive(const std::string& id) {
  if (auto refusal = refuse_when_busy()) return std::unexpected(std::move(*refusal));
  std::optional<std::pair<ShelfEntry, session::Session>> taken;
  {
    auto guard = state_.lock_checked();
    if (!guard) return std::unexpected(coded(TextCode::PoisonedLock));
    // Removes entry and conversation together, so from here on this function holds the sole copy
    // the shelf had, and the writes below work from it.
    taken = (*guard)->take(id);
  }
  if (!taken) return std::unexpected(coded(TextCode::ShelfNotFound));
  auto& [entry, session] = *taken;
  // The conversation leaves the list, not the store: its snapshot is written once more and kept, and the
  // row is marked archived.
  write_mirror(entry.mode, session);
  // Comes before the mark because marking needs an existing row; "no row" in the log below is the
  // case where none was found to mark.
  upsert_meta_row(session, entry.title);
  if (deps_.database) {
    if (auto marked = store::mark_session_archived(*deps_.database, id); !marked || !*marked) {
      VLOG_WARN("[Shelf] 归档标记失败 {}: {}", id, marked ? std::string("no row") : marked.error().to_string());
    }
  }
  VLOG_INFO("[Shelf] 用户手动归档会话 {} ({})", id, entry.mode);
  emit(agent::events::ShelfUpdated{});
  changed();
  return {};
}

}  // namespace velkor::app::shelf
