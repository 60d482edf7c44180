/*
 * Moves conversations between a bounded list in memory and their snapshots and rows in the
 * database. start_up imports old files, repairs stored fields, loads recent snapshots into memory
 * and restores the last mode, in that order, since the later steps read what the earlier ones
 * wrote. While the program runs, archive_active files a conversation in both places before another
 * replaces it, and flush_active_mirror stores the current one. State sits in separate lock cells,
 * so methods copy what they need out of one cell before they enter the next. Failed reads and
 * writes are mostly logged or answered as "none" rather than thrown.
 */
#include "app/shelf/shelf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "config/preferences.hpp"
#include "memory/time_text.hpp"
#include "app/shelf/legacy_mirror.hpp"
#include "app/shelf/titles.hpp"
#include "runtime/snapshot_writer.hpp"
#include "store/db.hpp"
#include "store/memory.hpp"
#include "store/session.hpp"
#include "store/session_archive.hpp"
#include "store/time_text.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::app::shelf {
namespace {

std::string now_rfc3339(const Clock& clock) { return store::rfc3339_utc(clock.wall_now()); }

// Drops the reason for a parse failure, so callers treat an unreadable snapshot exactly like an
// absent one.
std::optional<session::Session> parse_session(std::string_view text) {
  auto parsed = session::Session::from_json_text(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// x.json -> x.json.migrated, else x.json.migrated.1 ... .999; none when all are taken.
std::optional<std::filesystem::path> retired_name(const std::filesystem::path& file) {
  // The suffix is appended to the whole name, so the result no longer ends in ".json" and the next
  // scan passes it by.
  const std::filesystem::path base = file.string() + ".migrated";
  std::error_code ec;
  // A name whose existence cannot be checked counts as taken, because renaming onto it might
  // replace a file already there.
  if (!std::filesystem::exists(base, ec) && !ec) return base;
  for (int n = 1; n <= 999; ++n) {
    std::filesystem::path candidate = fmt::format("{}.{}", base.string(), n);
    if (!std::filesystem::exists(candidate, ec) && !ec) return candidate;
  }
  return std::nullopt;
}

// Converts to milliseconds since 1970 and cuts earlier times to 0, as the result is unsigned:
// "1970-01-01T00:00:02Z" gives 2000, "1969-12-31T23:59:59Z" gives 0 instead of a huge number.
// Unparsable text gives the fallback.
std::uint64_t rfc3339_ms_or(std::string_view text, std::uint64_t fallback) {
  auto t = memory::parse_rfc3339(text);
  if (!t) return fallback;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Since unknown or empty text becomes "leader", two mode texts must both be normalized before they
// are compared, or an odd stored text would differ from the "leader" it stands for.
std::string normalize_mode(std::string_view mode) {
  if (mode == "custom" || mode == "workflow") return std::string(mode);
  return "leader";
}

Shelf::Shelf(ShelfDeps deps) : deps_(std::move(deps)) {
  // Both functions are replaced when either is missing: a given reader paired with the shelf's own
  // writer would never see the mode that was set. The two lambdas share ownership of the cell, so
  // it lives as long as either of them.
  if (!deps_.mode || !deps_.set_mode) {
    auto own = std::make_shared<RwLocked<std::string>>(std::string("leader"));
    deps_.mode = [own]() -> std::optional<std::string> { return *own->read(); };
    deps_.set_mode = [own](const std::string& mode) { *own->lock() = mode; };
  }
  // From here on agents, the callbacks below and the clock can be used without a null check. The
  // database and forget_conversation may stay null and are tested where they are used.
  if (!deps_.agents) deps_.agents = std::make_shared<MemoryAgentSlots>();
  if (!deps_.workflow_enhanced_for) deps_.workflow_enhanced_for = [](const std::string&) { return false; };
  if (!deps_.set_workflow_enhanced_mode) deps_.set_workflow_enhanced_mode = [](bool) {};
  if (!deps_.preferences) deps_.preferences = [] { return std::shared_ptr<const config::UserPreferences>(); };
  if (deps_.clock == nullptr) deps_.clock = &system_clock();
}

// The defaults are built once, on first use, and shared. Callers must hold the returned pointer
// for as long as they use references into it, since the next call may answer a newer object.
std::shared_ptr<const config::UserPreferences> Shelf::preferences() const {
  if (auto published = deps_.preferences()) return published;
  static const auto defaults = std::make_shared<const config::UserPreferences>();
  return defaults;
}

void Shelf::set_event_sinks(std::shared_ptr<agent::EventEmitter> everyone, std::shared_ptr<agent::EventEmitter> phones) {
  *sinks_.lock() = {std::move(everyone), std::move(phones)};
}

// Kept behind a shared pointer so that changed() can copy it cheaply and a listener that is
// running survives being replaced. An empty function is stored as null, which changed() tests for.
void Shelf::set_change_listener(std::function<void()> listener) {
  *change_listener_.lock() = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
}

void Shelf::changed() {
  // Taken out of the lock first: the listener may call back into the shelf.
  auto listener = *change_listener_.lock();
  if (listener) (*listener)();
}

// The pointer is copied out and the lock released before emitting, so a sink may be exchanged
// meanwhile and the old one still lives until its call returns.
void Shelf::emit(const agent::VelkorEvent& event) {
  auto sink = sinks_.lock()->first;
  if (sink) sink->emit(event);
}

void Shelf::emit_to_phones(const agent::VelkorEvent& event) {
  auto sink = sinks_.lock()->second;
  if (sink) sink->emit(event);
}

std::uint64_t Shelf::now_ms() const { return session::timestamp_ms(*deps_.clock); }

std::optional<std::string> Shelf::handed_conversation() {
  auto guard = pending_.lock_checked();
  if (!guard) return std::nullopt;
  return (*guard)->backup;
}

// Leaves none behind in the same locked step, so of two callers just one receives the
// conversation.
std::optional<std::string> Shelf::take_handed_conversation() {
  auto guard = pending_.lock_checked();
  if (!guard) return std::nullopt;
  return std::exchange((*guard)->backup, std::nullopt);
}

// Tries memory first and falls back to the stored snapshot, which also covers a poisoned shelf
// cell. A conversation found in memory under another mode is refused at once, without asking the
// database.
bool Shelf::hand_over(const std::string& id, std::string_view mode) {
  const std::string wanted = normalize_mode(mode);
  std::optional<std::string> text;
  if (auto guard = state_.lock_checked()) {
    auto entry = (*guard)->entries.find(id);
    auto kept = (*guard)->sessions.find(id);
    // Both maps must know the id: the entry supplies the mode and the session supplies the text.
    // With one of them missing, the stored snapshot decides.
    if (entry != (*guard)->entries.end() && kept != (*guard)->sessions.end()) {
      if (normalize_mode(entry->second.mode) != wanted) return false;
      text = kept->second.to_json_text();
    }
  }
  if (!text) {
    auto stored = read_mirror(id);
    if (!stored || normalize_mode(stored->first) != wanted) return false;
    text = stored->second.to_json_text();
  }
  {
    // Entered after the shelf state has been released, as the two are not held together. The draft
    // is cleared along with setting the backup because list_sessions prefers a draft of the
    // current mode and would otherwise hide the conversation handed over.
    auto guard = pending_.lock_checked();
    if (!guard) return false;
    (*guard)->backup = std::move(*text);
    (*guard)->draft.reset();
  }
  changed();
  return true;
}

std::optional<std::string> Shelf::draft_id() {
  auto guard = pending_.lock_checked();
  if (!guard || !(*guard)->draft) return std::nullopt;
  return (*guard)->draft->id;
}

std::string Shelf::current_mode() const {
  const std::optional<std::string> mode = deps_.mode();
  if (!mode) return "leader";
  return normalize_mode(*mode);
}

// Answers the refusal, or none when the command may go ahead. Any stage other than idle refuses,
// so a run that is still finalizing blocks as well; waiting instructions are looked at after that.
std::optional<CodedError> Shelf::refuse_when_busy() const {
  if (deps_.signals.execution_stage() != kStageIdle) return coded(TextCode::ShelfBusy);
  if (!deps_.inbox.append_queue_empty()) return coded(TextCode::ShelfAppendPending);
  return std::nullopt;
}

// A failed read and a conversation without a project both give none, so callers cannot tell them
// apart and file either under no project.
std::optional<std::string> Shelf::project_tag_of(std::string_view id) {
  if (!deps_.database) return std::nullopt;
  auto tag = store::session_project_tag(*deps_.database, id);
  if (!tag) return std::nullopt;
  return *tag;
}

std::optional<std::string> Shelf::shelved_title(const std::string& id) {
  auto guard = state_.lock_checked();
  if (!guard) return std::nullopt;
  return (*guard)->title_of(id);
}

// Asks three sources in turn: the title in memory, the row's summary, then the messages. The
// database is read between two short holds of the shelf lock, not inside one.
std::optional<std::string> Shelf::keep_title(const session::Session& session) {
  if (auto given = shelved_title(session.id)) return given;
  std::string title;
  if (deps_.database) {
    auto row = store::get_session(*deps_.database, session.id);
    if (!row) {
      VLOG_WARN("[Shelf] 读会话行失败，不记录标题 id={}: {}", session.id, row.error().to_string());
      return std::nullopt;
    }
    if (*row) title = (*row)->summary;
  }
  // A stored summary of blanks counts as no title, so the messages get their turn.
  if (trim_white_space(title).empty()) title = derive_title(session);
  if (title.empty()) return std::nullopt;
  auto guard = state_.lock_checked();
  if (!guard) return std::nullopt;
  (*guard)->titles[session.id] = title;
  return title;
}

std::optional<ShelfEntry> Shelf::shelved_entry(const std::string& id) {
  auto guard = state_.lock_checked();
  if (!guard) return std::nullopt;
  const auto it = (*guard)->entries.find(id);
  if (it == (*guard)->entries.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Shelf::shelved_ids() {
  auto guard = state_.lock_checked();
  if (!guard) return {};
  return (*guard)->order;
}

bool Shelf::warmed() {
  auto guard = state_.lock_checked();
  return guard && (*guard)->warmed;
}

// ---- mirrors ----

void Shelf::write_mirror(std::string_view mode, const session::Session& session) {
  // Without a database this does nothing, and the conversation exists in memory alone.
  if (!deps_.database) return;
  // Through the writer the loop stores the conversation with: a turn's end adds what the turn added to
  // what the loop stored, instead of writing the whole conversation again (and making the loop's next
  // store a whole one too).
  Status st;
  // The writer may throw while turning the conversation into text. The exception ends here, so
  // callers such as archive_active go on and still keep the copy in memory.
  try {
    st = runtime::SnapshotWriter{}.write(*deps_.database, session, mode);
  } catch (const std::exception& e) {
    VLOG_WARN("[Shelf] 序列化快照失败 id={}: {}", session.id, e.what());
    return;
  }
  if (!st) VLOG_WARN("[Shelf] 写快照失败 id={}: {}", session.id, st.error().to_string());
}

// Reads through get_live_snapshot, so an archived id gives none. The mode is returned as stored;
// callers that compare it loosely normalize it themselves.
std::optional<std::pair<std::string, session::Session>> Shelf::read_mirror(std::string_view id) {
  if (!deps_.database) return std::nullopt;
  auto stored = store::get_live_snapshot(*deps_.database, id);
  if (!stored || !*stored) return std::nullopt;
  auto session = parse_session((*stored)->snapshot);
  if (!session) return std::nullopt;
  return std::pair{std::move((*stored)->mode), std::move(*session)};
}

// Builds a whole row from the old one and the conversation: identity fields come from the old row
// when there is one, counters from the conversation. This needs the read first, because the upsert
// is given every field again.
void Shelf::upsert_meta_row(const session::Session& session, std::string_view title) {
  if (!deps_.database) return;
  auto existing = store::get_session(*deps_.database, session.id);
  // A row that could not be read is not a missing one: written afresh it would lose its title, its parent
  // and its depth. It stays as it is until a later write reads it.
  if (!existing) {
    VLOG_WARN("[Shelf] 读会话行失败，本次不写 id={}: {}", session.id, existing.error().to_string());
    return;
  }
  const std::optional<store::SessionRow>& row = *existing;
  const std::string now = now_rfc3339(*deps_.clock);
  store::SessionRow out;
  out.id = session.id;
  out.parent_id = row ? row->parent_id : std::nullopt;
  // The stored depth wins over the conversation's own; the latter counts just for the first write
  // of a row.
  out.depth = row ? row->depth : static_cast<std::int32_t>(session.depth);
  out.created_at = row ? row->created_at : now;
  out.updated_at = now;
  // Capped before narrowing, since the column type is 32 bits wide: 3,000,000,000 messages would
  // be stored as 2,147,483,647 and not as a negative number.
  out.message_count = static_cast<std::int32_t>(std::min<std::size_t>(session.messages.size(), INT32_MAX));
  out.token_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(session.api_input_tokens));
  // The given title comes first, then the stored summary, then empty text for a new row without a
  // title.
  out.summary = !title.empty() ? std::string(title) : row ? row->summary : std::string();
  if (auto st = store::upsert_session(*deps_.database, out); !st) {
    VLOG_WARN("[Shelf] 写会话行失败 id={}: {}", session.id, st.error().to_string());
  }
}

// Ends by telling the listener, which may call back into the shelf, so it must not be called while
// holding one of the shelf's locks.
void Shelf::persist_and_mirror(std::string_view mode, const session::Session& session, std::string_view title) {
  upsert_meta_row(session, title);
  write_mirror(mode, session);
  changed();
}

// Runs inside with_agents, whose view the caller passes in; the session pointer is used under that
// lock. Callers run it before they replace or drop the agent's conversation, or its latest
// messages would be missing from the shelf.
void Shelf::archive_active(AgentView& agents, std::string_view mode) {
  const session::Session* active = agents.session(agent_for_mode(mode));
  if (active == nullptr || active->messages.empty()) return;
  session::Session copy = *active;
  // Title and project tag are fetched before the shelf lock further down, because shelved_title
  // takes that same lock itself.
  const std::optional<std::string> title = shelved_title(copy.id);
  ShelfEntry entry = build_entry(copy.id, std::string(mode), copy, title, project_tag_of(copy.id), *deps_.clock);
  write_mirror(mode, copy);
  upsert_meta_row(copy, entry.title);
  auto guard = state_.lock_checked();
  if (!guard) return;
  // Entry and copy are moved in last, after both database writes have used them. When put pushes
  // another conversation out to make room, it answers that one's id.
  if (auto evicted = (*guard)->put(std::move(entry), std::move(copy))) {
    // Only the in-memory copy goes: the stored snapshot stays and a switch by id reads it back.
    VLOG_INFO("[Shelf] 展示台超容量，会话 {} 移出内存（快照保留）", *evicted);
  }
}

void Shelf::flush_active_mirror() {
  const std::string mode = current_mode();
  bool written = false;
  deps_.agents->with_agents([&](AgentView& agents) {
    const session::Session* active = agents.session(agent_for_mode(mode));
    if (active == nullptr || active->messages.empty()) return;
    // Set before the writes, so the listener is told even when a write fails and is merely logged.
    written = true;
    write_mirror(mode, *active);
    // A title known in memory is written straight away, and the row need not be consulted.
    if (auto title = shelved_title(active->id)) {
      upsert_meta_row(*active, *title);
      return;
    }
    // The snapshot write above has just created a bare row for a new conversation, so a row without a
    // title (not merely a missing row) is what asks for the derived one. A row that could not be read
    // keeps its title: the derived one would replace the title it has.
    auto row = deps_.database ? store::get_session(*deps_.database, active->id)
                              : Result<std::optional<store::SessionRow>>(std::nullopt);
    if (!row) {
      VLOG_WARN("[Shelf] 读会话行失败，本次不写 id={}: {}", active->id, row.error().to_string());
      return;
    }
    // An empty title tells upsert_meta_row to keep the stored one. So a row with summary "Plan"
    // keeps "Plan", while a bare row gets the title derived from the messages.
    const bool titled = *row && !(*row)->summary.empty();
    upsert_meta_row(*active, titled ? std::string() : derive_title(*active));
  });
  // Called after the agents are released, because the listener may ask the shelf for its list,
  // which takes that lock.
  if (written) changed();
}

void Shelf::register_session_birth(const session::Session& session) {
  if (deps_.database) {
    auto inserted = store::register_session_project(*deps_.database, session.id);
    if (!inserted) {
      VLOG_WARN("[Shelf] 会话归属登记失败 {}: {}", session.id, inserted.error().to_string());
    } else if (*inserted) {
      VLOG_INFO("[Shelf] 会话归属登记: {}", session.id);
    } else {
      VLOG_DEBUG("[Shelf] 会话 {} 未登记归属（已登记过或未配置项目目录）", session.id);
    }
  }
  std::optional<std::string> title;
  // The recorded title is taken out, not copied, so it names this conversation and not the next
  // one too. The pending cell is released before the shelf state is locked.
  if (auto guard = pending_.lock_checked()) title = std::exchange((*guard)->pending_title, std::nullopt);
  if (title) {
    if (auto guard = state_.lock_checked()) (*guard)->titles[session.id] = *title;
    upsert_meta_row(session, *title);
    VLOG_INFO("[Shelf] 会话诞生点应用记录标题 {}: {}", session.id, *title);
  }
  clear_draft_session();
  changed();
}

// Ends the draft alone; a backup or a recorded title waiting in the same cell stays.
void Shelf::clear_draft_session() {
  auto guard = pending_.lock_checked();
  if (!guard) return;
  if (auto draft = std::exchange((*guard)->draft, std::nullopt)) {
    VLOG_DEBUG("[Shelf] 草稿对话 {} 结束（当前对话已移开）", draft->id);
  }
}

// ---- start-up ----

void Shelf::start_up() {
  // Must come before the warm-up and the search for the latest conversation, otherwise freshly
  // imported ones would be absent from the list until the next start.
  migrate_legacy_mirrors();
  if (deps_.database) {
    // Conversation entries an older version stored without intent and summary get them from their
    // messages, so full-text searches find them.
    if (auto indexed = store::backfill_conversation_index_fields(*deps_.database); !indexed) {
      VLOG_WARN("conversation 索引字段回填失败（降级跳过）: {}", indexed.error().to_string());
    } else if (*indexed > 0) {
      VLOG_INFO("conversation 索引字段回填完成: {} 条", *indexed);
    }
    // Runs ahead of warm_from_disk, which sorts conversations into project buckets by their stored
    // tag.
    auto filled = store::backfill_session_project_paths(*deps_.database);
    if (!filled) {
      VLOG_WARN("[Shelf] 历史会话项目归属回填失败（降级跳过）: {}", filled.error().to_string());
    } else if (*filled > 0) {
      VLOG_INFO("[Shelf] 历史会话项目归属回填 {} 条", *filled);
    }
  }
  warm_from_disk();
  // Just the mode is taken over here. The conversation itself is not opened; resume_latest_session
  // does that on request.
  if (auto latest = load_latest_mirror()) {
    deps_.set_mode(latest->first);
    VLOG_INFO("[MODE] 启动恢复 current_mode from 镜像: {}", latest->first);
  }
}

std::size_t Shelf::migrate_legacy_mirrors() {
  std::error_code ec;
  // A folder that does not exist or cannot be opened sets the error code, and there is simply
  // nothing to import.
  std::filesystem::directory_iterator it(deps_.legacy_dir, ec);
  if (ec) return 0;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> candidates;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    // Retired files drop out here: the extension of "x.json.migrated" is ".migrated" and that of
    // "x.json.migrated.1" is ".1". Collecting the paths first also means no file is renamed while
    // the folder is being walked.
    if (path.extension() != ".json" || !it->is_regular_file(ec)) continue;
    auto mtime = std::filesystem::last_write_time(path, ec);
    if (ec) continue;
    candidates.emplace_back(mtime, path);
  }
  // Newest first decides between files with the same conversation id: the newest is imported, and
  // an older one then finds a stored snapshot and is retired without overwriting it.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::size_t imported = 0;
  std::size_t retired = 0;
  for (const auto& [mtime, path] : candidates) {
    auto text = read_text_file(path);
    if (!text) continue;
    auto mirror = parse_legacy_mirror(*text);
    if (!mirror) {
      VLOG_WARN("[Shelf] 旧镜像解析失败，跳过: {}", path.string());
      continue;
    }
    // A conversation without messages is neither imported nor renamed, so its file is looked at
    // again on the next start.
    if (mirror->second.messages.empty()) continue;
    // A file is retired only once its conversation is safely stored: a store that cannot be written to
    // leaves the file for the next start.
    if (!deps_.database) continue;
    auto stored = store::get_snapshot(*deps_.database, mirror->second.id);
    if (!stored) continue;
    // An existing snapshot wins over the file, which may be older. The file is still retired
    // below, as its conversation is already stored.
    if (!*stored) {
      if (auto st = store::upsert_snapshot(*deps_.database, mirror->second.id, mirror->first,
                                           mirror->second.to_json_text());
          !st) {
        VLOG_WARN("[Shelf] 旧镜像导入失败 {}: {}", path.string(), st.error().to_string());
        continue;
      }
      ++imported;
    }
    auto target = retired_name(path);
    if (!target) continue;
    // If renaming fails the file stays under its old name. The next start finds the snapshot
    // present, imports nothing and just tries the rename again.
    std::filesystem::rename(path, *target, ec);
    if (ec) continue;
    ++retired;
    VLOG_INFO("[Shelf] 旧镜像退场: {} -> {}", path.string(), target->string());
  }
  if (imported > 0) VLOG_INFO("[Shelf] 旧镜像迁移完成，导入 {} 个快照", imported);
  if (retired > 0) VLOG_INFO("[Shelf] 旧镜像退场 {} 个（已改名 .json.migrated，不再参与扫描）", retired);
  return imported;
}

// Fills memory with up to kShelfPerProject conversations per project. A return before the end
// leaves warmed false, so callers can tell an empty store from a shelf that was not filled.
void Shelf::warm_from_disk() {
  if (!deps_.database) return;
  auto guard = state_.lock_checked();
  if (!guard) return;
  ShelfState& shelf = **guard;
  auto conn = deps_.database->acquire();
  if (!conn) return;
  auto rows = store::list_live_snapshots_per_project_with_conn(*conn, static_cast<std::int64_t>(kShelfPerProject));
  if (!rows) return;
  for (const auto& row : *rows) {
    auto stored = store::get_snapshot_with_conn(*conn, row.id);
    if (!stored || !*stored) continue;
    auto session = parse_session((*stored)->snapshot);
    // Skips snapshots that are unreadable or empty, and ids already shelved, whose copy in memory
    // may be newer than the stored one.
    if (!session || session->messages.empty() || shelf.entries.contains(session->id)) continue;
    auto tag_read = store::session_project_tag_with_conn(*conn, session->id);
    std::optional<std::string> tag = tag_read ? *tag_read : std::nullopt;
    // Checked again here against what memory already holds for the project, since entries put
    // there earlier count towards the same limit.
    if (shelf.bucket_len(tag) >= kShelfPerProject) continue;
    std::optional<std::string> title;
    if (auto meta = store::get_session_with_conn(*conn, session->id); meta && *meta && !(*meta)->summary.empty()) {
      title = (*meta)->summary;
    }
    ShelfEntry entry = build_entry(session->id, row.mode, *session, title, std::move(tag), *deps_.clock);
    // The stored time replaces the one build_entry set, so loading a conversation does not make it
    // look as if it had just been changed.
    entry.updated_at = rfc3339_ms_or(row.updated_at, now_ms());
    // The id is copied because entry is moved away two steps later and the maps and the order
    // still need it.
    const std::string id = entry.id;
    if (title) shelf.titles[id] = *title;
    shelf.entries.insert_or_assign(id, std::move(entry));
    shelf.sessions.insert_or_assign(id, std::move(*session));
    shelf.order.push_back(id);
  }
  shelf.warmed = true;
  VLOG_INFO("[Shelf] 预热完成，装载 {} 个镜像会话", shelf.order.size());
}

// Looks at the single latest snapshot that is not archived. If that one is unreadable or has no
// messages the answer is none; older ones are not tried.
std::optional<std::pair<std::string, session::Session>> Shelf::load_latest_mirror() {
  if (!deps_.database) return std::nullopt;
  auto conn = deps_.database->acquire();
  if (!conn) return std::nullopt;
  auto latest = store::latest_live_snapshot_with_conn(*conn);
  if (!latest || !*latest) return std::nullopt;
  auto session = parse_session((*latest)->snapshot);
  if (!session || session->messages.empty()) return std::nullopt;
  return std::pair{std::move((*latest)->mode), std::move(*session)};
}

}  // namespace velkor::app::shelf
