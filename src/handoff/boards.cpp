/*
 * Reads and rewrites the per-agent status records under the hand-off root. ensure_handoff_at moves
 * a board to "dispatched" and stores the checkout's HEAD; a later doorbell report moves it to the
 * state its kind maps to and may compare that HEAD with the present one. The revival step reads
 * the last_event that the doorbell step writes, so it has to run after it. Both writers share one
 * status lock: they run git before taking it and read the record afresh under it, so that each
 * write builds on the latest record.
 */
#include "handoff/boards.hpp"

#include <date/date.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <system_error>

#include "core/texts.hpp"
#include "handoff/contract.hpp"
#include "handoff/registry.hpp"
#include "handoff/status.hpp"
#include "text/unicode.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::handoff {
namespace fs = std::filesystem;
namespace {

// The agent part of an event id, and its task part (trimmed; empty: none).
std::pair<std::string, std::string> split_event_id(std::string_view id) {
  // "bot:: t1 ::x" gives "bot" and "t1": text after a second separator is dropped. Only the task
  // part is trimmed, so a blank in the agent part stays for validate_agent to judge.
  const auto first = id.find("::");
  if (first == std::string_view::npos) return {std::string(id), {}};
  std::string_view rest = id.substr(first + 2);
  if (const auto second = rest.find("::"); second != std::string_view::npos) rest = rest.substr(0, second);
  return {std::string(id.substr(0, first)), trimmed(rest)};
}

// A kind outside this table gives nothing, and the doorbell update then leaves the board
// untouched. "ready" and "progress" become one state here; last_event still keeps the kind as
// reported.
std::optional<std::string> mapped_state(std::string_view kind) {
  if (kind == "ready" || kind == "progress") return "in_progress";
  if (kind == "done" || kind == "blocked" || kind == "cancelled") return std::string(kind);
  return std::nullopt;
}

// A missing or non-text task_id reads as empty, which the doorbell update takes as a board open to
// a report of any task.
std::string board_task(const Json& record) {
  auto it = record.find("task_id");
  if (it == record.end() || !it->is_string()) return {};
  return trimmed(it->get_ref<const std::string&>());
}

// The workspace and base head an audit would look at, as text.
std::optional<std::pair<std::string, std::string>> audit_inputs(const Json& record) {
  // These are the same conditions as head_audit's. A null base_head, stored when git could not
  // answer at hand-off, therefore counts as no inputs.
  if (!record.is_object()) return std::nullopt;
  auto ws = record.find("workspace");
  auto base = record.find("base_head");
  if (ws == record.end() || !ws->is_string() || base == record.end() || !base->is_string()) return std::nullopt;
  return std::pair{ws->get<std::string>(), base->get<std::string>()};
}

// The offset is taken off while parsing: 08:00:00+08:00 and 00:00:00+00:00 on the same date give
// the same number.
std::optional<std::int64_t> rfc3339_ms(std::string_view text) {
  std::istringstream in{std::string(text)};
  date::sys_time<std::chrono::nanoseconds> tp;
  in >> date::parse("%FT%T%Ez", tp);
  // Text left over after the offset refuses the whole value, so a time is not accepted on its
  // first part alone.
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

}  // namespace

Json agent_status(const HandoffPlaces& places, std::string_view agent) {
  Json missing = Json::object();
  missing["state"] = "uninitialized";
  // A refused name gets the same answer as an agent without a record, and is never looked up under
  // the root.
  if (validate_agent(agent)) return missing;
  return read_status_at(handoff_root(places), agent).value_or(missing);
}

Json list_agent_statuses(const HandoffPlaces& places, const HiddenAgents& hidden_agents) {
  const auto hidden = hidden_agents.all();
  const fs::path root = handoff_root(places);
  std::vector<Json> records;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A root that cannot be opened, such as one not made yet, gives an empty list and no error.
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      // The type check has its own error code: an entry that cannot be examined is skipped, while
      // a failure in `ec` ends the walk and keeps the boards read so far.
      std::error_code type_ec;
      if (!fs::is_directory(it->path(), type_ec)) continue;
      const std::string name = it->path().filename().native();
      if (!is_valid_utf8(name)) continue;
      if (auto record = read_status_at(root, name)) records.push_back(std::move(*record));
    }
  }
  // Records without a text agent name sort as empty, so they come first, and the stable sort keeps
  // them in directory order.
  const auto agent_of = [](const Json& r) -> std::string {
    if (r.is_object()) {
      if (auto a = r.find("agent"); a != r.end() && a->is_string()) return a->get<std::string>();
    }
    return {};
  };
  std::stable_sort(records.begin(), records.end(), [&](const Json& a, const Json& b) { return agent_of(a) < agent_of(b); });
  Json out = Json::array();
  for (auto& r : records) {
    if (r.is_object()) r["hidden"] = hidden.contains(agent_of(r));
    out.push_back(std::move(r));
  }
  return out;
}

std::expected<void, std::string> notify_ext_agent_removed(const HiddenAgents& hidden, const RunInbox& inbox,
                                                          std::string_view agent, std::uint64_t now_ms) {
  // Trimming comes before the check, and the trimmed name is the one hidden and announced: " bot "
  // hides "bot".
  const std::string name = trimmed(agent);
  if (auto refused = validate_agent(name)) return std::unexpected(*refused);
  hidden.hide(name, now_ms);
  inbox.push_notice(fmt::format(fmt::runtime(kRemovalNotice), name));
  return {};
}

std::optional<HeadAudit> update_agent_status_from_doorbell_at(const fs::path& root, std::string_view id, std::string_view kind,
                                                              std::string_view summary,
                                                              std::optional<std::string_view> report_path) {
  const auto [agent, event_task] = split_event_id(id);
  if (agent.empty() || validate_agent(agent)) return std::nullopt;
  const auto state = mapped_state(kind);
  if (!state) return std::nullopt;
  // A "cancelled" report changes the state too, but does not look at the checkout.
  const bool audits = kind == "done" || kind == "blocked";

  // Git may be slow; it runs before the lock on what the board said then, and the board is looked at again
  // under the lock: when its workspace or base changed meanwhile (a new hand-off), the audit is made again.
  std::optional<std::pair<std::string, std::string>> audited_for;
  std::optional<HeadAudit> audit;
  constexpr int kAuditRounds = 3;
  for (int round = 0;; ++round) {
    if (audits) {
      auto before = read_status_at(root, agent);
      // The inputs are kept even when the audit itself fails. If they still match under the lock,
      // a failed git query means no audit rather than another round.
      audited_for = before ? audit_inputs(*before) : std::nullopt;
      audit = before ? head_audit(*before) : std::nullopt;
    }
    std::lock_guard lock(status_write_lock());
    auto read = read_status_at(root, agent);
    // A report never creates a board: without a readable object nothing is written.
    if (!read || !read->is_object()) return std::nullopt;
    Json record = std::move(*read);
    if (audits && audit_inputs(record) != audited_for) {
      // Rounds 0 and 1 may go round again; a mismatch in round 2 falls through to the reset. The
      // lock belongs to the loop body, so `continue` releases it before git runs again.
      if (round + 1 < kAuditRounds) continue;
      audit.reset();  // the board keeps changing under us: no audit this time
    }
    const std::string board = board_task(record);
    // On a board with task "t1", the id "bot::t1" belongs, while "bot::t2" and a bare "bot" do
    // not. A board without a task takes all three.
    const bool belongs = board.empty() || (!event_task.empty() && event_task == board);
    Json event = Json::object();
    event["status"] = std::string(kind);
    event["summary"] = std::string(summary);
    event["report_path"] = report_path ? Json(std::string(*report_path)) : Json(nullptr);
    if (belongs) {
      record["state"] = *state;
      event["ts"] = status_time_now();
      record["last_event"] = std::move(event);
      // Without a new audit an earlier head_check stays on the board; the next hand-off erases it.
      if (audits && audit) {
        Json check = Json::object();
        check["changed"] = audit->changed;
        check["workspace"] = audit->workspace;
        check["base_head"] = audit->base_head;
        check["head"] = audit->head;
        check["branch"] = audit->branch;
        check["ts"] = status_time_now();
        record["head_check"] = std::move(check);
      }
      record["updated_at"] = status_time_now();
      // A failed write is only logged, and the caller still gets the audit.
      if (auto written = write_status_locked(root, agent, record); !written) {
        VLOG_WARN("[Handoff] 更新 agent[{}] status.json 失败（不影响门铃流程）: {}", agent, written.error());
      }
      return audits ? audit : std::nullopt;
    }
    VLOG_WARN("[Handoff] 忽略跨任务迟到事件的 state 变更：agent[{}] 板上 task_id={}，事件 {} 属于 task_id={}"
              "（只记 last_event，不改 state/task_id、不跑完工审计）",
              agent, board, id, event_task);
    // The reported task is stored with the event, because the board's own task_id keeps naming
    // another one.
    event["task_id"] = event_task.empty() ? Json(nullptr) : Json(event_task);
    event["ts"] = status_time_now();
    record["last_event"] = std::move(event);
    record["updated_at"] = status_time_now();
    if (auto written = write_status_locked(root, agent, record); !written) {
      VLOG_WARN("[Handoff] 追加 agent[{}] last_event 失败（不影响门铃流程）: {}", agent, written.error());
    }
    // An audit made above is dropped here: its base_head belongs to the board's task, not to the
    // reported one.
    return std::nullopt;
  }
}

void revive_hidden_ext_agent_on_event(const fs::path& root, const HiddenAgents& hidden, std::string_view id) {
  const std::string agent = split_event_id(id).first;
  if (agent.empty()) return;
  const auto since = hidden.since(agent);
  // An agent that is not hidden returns before its board is read.
  if (!since) return;
  auto record = read_status_at(root, agent);
  if (!record || !record->is_object()) return;
  auto event = record->find("last_event");
  if (event == record->end() || !event->is_object()) return;
  auto ts = event->find("ts");
  if (ts == event->end() || !ts->is_string()) return;
  const auto at = rfc3339_ms(ts->get_ref<const std::string&>());
  if (!at) return;
  // Event times are cut to whole milliseconds and the test is strict: hidden at 1000, an event at
  // 1000.9 counts as 1000 and leaves the agent hidden, one at 1001 shows it. The cast keeps the
  // comparison signed, so a time before 1970 does not turn into a huge number.
  if (static_cast<std::int64_t>(*since) < *at) hidden.unhide(agent);
}

std::expected<std::string, std::string> ensure_handoff_at(const HandoffPlaces& places, std::string_view agent,
                                                          std::string_view task_id, std::string_view brief,
                                                          std::optional<std::string_view> workspace) {
  if (auto refused = validate_agent(agent)) return std::unexpected(*refused);
  if (auto refused = validate_task_id(task_id)) return std::unexpected(*refused);
  const fs::path root = handoff_root(places);
  const fs::path dir = root / std::string(agent);
  // read.md marks a folder already set up; only without it is the description looked up and the
  // folder initialised.
  if (!stat_ok(dir / "read.md")) {
    std::string description = fmt::format("{}（职责描述未登记）", agent);
    if (auto config = agent_config(places, agent); config && *config) {
      if (auto d = (*config)->find("description"); d != (*config)->end() && d->is_string()) description = d->get<std::string>();
    }
    if (auto made = init_agent_at(root, agent, description); !made) return std::unexpected(made.error());
  }
  std::error_code ec;
  // Both folders are ensured on every hand-off, also for an agent set up earlier, since the brief
  // is written into one and the contract names the other for deliverables.
  create_data_dirs(dir / "briefs", ec);
  if (ec) return std::unexpected(render(TextCode::HandoffBriefsDirNotMade, {ec.message()}));
  create_data_dirs(dir / "projects", ec);
  if (ec) return std::unexpected(render(TextCode::HandoffProjectsDirNotMade, {ec.message()}));
  // Task "t1" gives "t1-brief.md" beside the "t1-report.md" named in the contract. The board is
  // taken only after this file is written, so a failed write does not announce a task without its
  // brief.
  const fs::path brief_file = dir / "briefs" / (std::string(task_id) + "-brief.md");
  if (auto written = write_file_atomic(brief_file, brief, fs::perms::owner_read | fs::perms::owner_write); !written) {
    return std::unexpected(render(TextCode::HandoffBriefNotWritten, {written.error().to_string()}));
  }
  // The checkout is looked at before the board is taken, so a slow git holds no other writer up.
  const std::string ws = workspace ? trimmed(*workspace) : std::string();
  std::optional<GitHead> head;
  if (!ws.empty()) head = git_head(ws);
  {
    std::lock_guard lock(status_write_lock());
    Json record = read_status_at(root, agent).value_or(Json());
    // Only a missing or malformed record starts afresh; otherwise fields not touched below, such
    // as last_event, carry over from the previous task.
    if (!record.is_object()) record = fresh_status(agent);
    record["state"] = "dispatched";
    record["task_id"] = std::string(task_id);
    record["dispatched_at"] = status_time_now();
    record["updated_at"] = status_time_now();
    for (const char* gone : {"error_reason", "error_task_id", "error_at", "head_check"}) record.erase(gone);
    if (!ws.empty()) {
      record["workspace"] = ws;
      // A null base tells later reports that there is nothing to compare with, so they make no
      // audit.
      record["base_head"] = head ? Json(head->commit) : Json(nullptr);
      record["base_branch"] = head ? Json(head->branch) : Json(nullptr);
    } else {
      // Left in place, these would have the new task's report audited against the previous task's
      // checkout.
      for (const char* gone : {"workspace", "base_head", "base_branch"}) record.erase(gone);
    }
    if (auto written = write_status_locked(root, agent, record); !written) return std::unexpected(written.error());
  }
  return build_contract(places, agent, task_id, dir);
}

}  // namespace velkor::handoff
