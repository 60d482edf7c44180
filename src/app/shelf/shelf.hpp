#pragma once
// The session shelf: every conversation is mirrored whole into its database row (the snapshot, beside its
// mode), the recent ones of each project are kept in memory, and the conversation list is listed,
// switched, created, renamed and archived from here.
//
// Nothing the user wrote is lost without an explicit delete: a snapshot is never cleared by this class —
// not when a conversation leaves the in-memory shelf, not when it is archived (the row is marked archived
// and keeps its snapshot), and no write prunes other conversations' snapshots.
//
// Lock order: the agents (AgentSlots::with_agents) before the shelf state and before the pending
// conversation; the shelf state and the pending conversation are never held together, and neither is held
// during a database call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/events.hpp"
#include "config/preferences.hpp"
#include "core/run_inbox.hpp"
#include "core/signals.hpp"
#include "core/texts.hpp"
#include "session/session.hpp"
#include "app/shelf/agent_slots.hpp"
#include "app/shelf/shelf_list.hpp"
#include "app/ui_records.hpp"
#include "app/shelf/shelf_state.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::store {
class Database;
}

namespace velkor::app::shelf {

// "workflow" and "custom" stay; every other text (also "Workflow" or " workflow") is "leader".
std::string normalize_mode(std::string_view mode);

// The unsaved new conversation of a project folder; never stored.
struct DraftSession {
  std::string id;
  std::string mode;
  std::string project_path;
  std::int64_t created_at_ms = 0;
};

// The conversation the next run takes up, and what the next born conversation receives.
struct PendingConversation {
  // JSON of the conversation a switch or resume handed over while its agent did not exist yet.
  std::optional<std::string> backup;
  std::optional<std::string> pending_title;
  std::optional<DraftSession> draft;
};

struct ShelfDeps {
  std::shared_ptr<store::Database> database;  // null: nothing is stored or read back
  SharedSignals signals;
  // Asked whether appended instructions still wait for the run.
  RunInbox inbox;
  // The agent mode of the next run as its owner answers it (none: unreadable, taken as "leader"), and its
  // change; both default to a mode of the shelf's own.
  std::function<std::optional<std::string>()> mode;
  std::function<void(const std::string& mode)> set_mode;
  std::shared_ptr<AgentSlots> agents;
  // The enhanced-mode choice stored for a workflow conversation; false when none.
  std::function<bool(const std::string& session_id)> workflow_enhanced_for;
  // Called with the enhanced flag of the conversation a switch or resume makes active.
  std::function<void(bool)> set_workflow_enhanced_mode;
  // Folder of the older layout's mirror files ("sessions" in the configuration folder).
  std::filesystem::path legacy_dir;
  // The user's preferences as last published (the active project directory, bookmarks, pins and the list's
  // arrangement); the defaults when not given or when it answers null.
  std::function<std::shared_ptr<const config::UserPreferences>()> preferences;
  // Forgets what the run service keeps of the conversation before a new chat (its backup, the last turn's
  // message, the failed turn kept for a retry): the new chat shows nothing of it, and neither a message nor a
  // retry resumes it. Null: nothing is kept here.
  std::function<void()> forget_conversation;
  const Clock* clock = &system_clock();
};

class Shelf {
 public:
  explicit Shelf(ShelfDeps deps);

  // Where the list's events go: `everyone` reaches the windows and phones, `phones` only the phones. Either
  // may be null (events dropped).
  void set_event_sinks(std::shared_ptr<agent::EventEmitter> everyone, std::shared_ptr<agent::EventEmitter> phones);

  // Told, from whichever thread made it, each change of what the list shows: a conversation made, born,
  // switched to, renamed, archived or written after a run, a draft begun. The windows' lists wait for it
  // instead of asking on a timer. Null: nobody is told.
  void set_change_listener(std::function<void()> listener);

  // The sink of events for windows and phones, when one is installed.
  std::shared_ptr<agent::EventEmitter> event_sink() { return sinks_.lock()->first; }
  // ---- the in-memory shelf (each read answers none, or nothing, when the cell is poisoned) ----
  // The list row of a conversation kept in memory; none when it is not on the shelf.
  std::optional<ShelfEntry> shelved_entry(const std::string& id);
  // The ids on the shelf, newest first.
  std::vector<std::string> shelved_ids();
  // The title the user gave the id (a new chat's, a rename) or the stored one the warm-up found.
  std::optional<std::string> shelved_title(const std::string& id);
  // The conversation's title from here on: the one it was given, else the one its row stores (what the
  // list shows after a restart), else the one its messages give now; recorded, so that a later history
  // that gives none (a condensed one) is still listed with it. None when none is found, when the row
  // cannot be read (no title is kept over the one it may hold), or when the cell is poisoned.
  std::optional<std::string> keep_title(const session::Session& session);
  // Whether the warm-up has filled the shelf from the stored snapshots.
  bool warmed();
  // The conversation a switch or resume handed over while no agent held one (none when none, or when the
  // cell is poisoned): left where it is (what the window shows until a run takes it up), or taken.
  std::optional<std::string> handed_conversation();
  std::optional<std::string> take_handed_conversation();
  // Hands the conversation `id`, filed under `mode`, to the next run as a switch to it does while no agent
  // holds one (from the shelf in memory, else its stored snapshot); false when it is not filed under that
  // mode, is archived or unreadable.
  bool hand_over(const std::string& id, std::string_view mode);
  // The id of the draft the next born conversation receives, when there is one.
  std::optional<std::string> draft_id();
  const ShelfDeps& deps() const { return deps_; }

  // ---- mirrors ----
  // Stores the conversation's snapshot under its id with the mode text. Failures are logged.
  void write_mirror(std::string_view mode, const session::Session& session);
  // The stored (mode, conversation) of an id that is not archived; none when absent or unreadable.
  std::optional<std::pair<std::string, session::Session>> read_mirror(std::string_view id);
  // Writes the row's counters; an empty title keeps the stored title. A row that cannot be read is left as
  // it is (logged), never written afresh.
  void upsert_meta_row(const session::Session& session, std::string_view title);
  // The row (with `title`; empty keeps the stored one), then the snapshot.
  void persist_and_mirror(std::string_view mode, const session::Session& session, std::string_view title = {});
  // Mirrors the active conversation of `mode` and shelves it; the agent keeps it. Nothing for an agent
  // that does not exist or a conversation without messages.
  void archive_active(AgentView& agents, std::string_view mode);
  // After every run: mirrors the current mode's conversation and keeps its row's title.
  void flush_active_mirror();
  // Once per new conversation: its project, the title recorded by the new-chat command, the draft's end.
  void register_session_birth(const session::Session& session);
  void clear_draft_session();

  // ---- start-up ----
  // Imports the legacy mirror files, fills the shelf from the stored snapshots and restores the mode of the
  // latest conversation.
  void start_up();
  // Answers the number of snapshots imported.
  std::size_t migrate_legacy_mirrors();
  void warm_from_disk();
  std::optional<std::pair<std::string, session::Session>> load_latest_mirror();

  // ---- commands ----
  bool has_resume_candidate();
  // The commands refuse with the Shelf* codes, whose words are the short codes the pages turn into
  // messages: ShelfBusy and ShelfAppendPending while a run holds the stage or left appended instructions
  // (the conversation is still in use), ShelfInvalidTitle, ShelfNotFound, ShelfModeMismatch, ShelfNoResume,
  // ShelfNoProjectDir; PoisonedLock, and the store's own words as Detail.
  std::expected<std::vector<HistoryMessage>, CodedError> resume_latest_session();
  ShelfList list_sessions();
  std::expected<void, CodedError> switch_session(const std::string& id, const std::optional<std::string>& mode);
  std::expected<std::string, CodedError> new_chat(const std::optional<std::string>& title);
  std::expected<ProjectChatDraft, CodedError> create_project_chat();
  std::expected<void, CodedError> rename(const std::string& id, const std::string& title);
  std::expected<void, CodedError> archive(const std::string& id);

 private:
  std::string current_mode() const;
  // What deps_.preferences answers, the defaults for null; never null.
  std::shared_ptr<const config::UserPreferences> preferences() const;
  std::optional<CodedError> refuse_when_busy() const;
  std::optional<std::string> project_tag_of(std::string_view id);
  void emit(const agent::VelkorEvent& event);
  void emit_to_phones(const agent::VelkorEvent& event);
  // Tells the change listener; called with no lock of the shelf held.
  void changed();
  std::uint64_t now_ms() const;

  ShelfDeps deps_;
  Locked<ShelfState> state_;
  Locked<PendingConversation> pending_;
  Locked<std::pair<std::shared_ptr<agent::EventEmitter>, std::shared_ptr<agent::EventEmitter>>> sinks_;
  Locked<std::shared_ptr<const std::function<void()>>> change_listener_;
};

}  // namespace velkor::app::shelf
