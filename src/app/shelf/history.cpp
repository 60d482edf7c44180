#include "app/shelf/history.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "app/ui_record_fields.hpp"
#include "core/append_queue.hpp"
#include "core/texts.hpp"
#include "runtime/reference_lead.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::shelf {

namespace {

using session::ContentBlock;
using session::Message;
using session::MessageRole;

constexpr std::string_view kDistillRequest = "开始进行上下文提炼";
constexpr std::string_view kDistillShortMarker = "[当前 session 对话内容已触发提炼";
constexpr std::string_view kSystemPromptMarker = "[系统提示词]";
constexpr std::string_view kIterationLimit = "达到最大迭代次数";
constexpr std::string_view kTaskDoneHead = "任务完成（共执行 ";
constexpr std::string_view kTaskDoneTail = " 步）";

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

HistoryMessage record(std::string role, std::string content, const Message& m) {
  HistoryMessage r;
  r.role = std::move(role);
  r.content = std::move(content);
  r.images = m.image_urls();
  r.audio = m.audio_urls();
  r.timestamp = m.timestamp;
  r.source = m.source();
  return r;
}

// Where a call stands in the conversation: its message and its block.
using CallPlace = std::pair<std::size_t, std::size_t>;

// Each answered call's outcome (is_error), the latest of its results winning. A result answers the call
// before it under its id: a provider may number every reply's calls from the same id (call_0), so a result
// never answers a call made after it, nor one that a later call under the same id took the id from.
std::map<CallPlace, bool> call_outcomes(const session::Session& session) {
  std::map<std::string, CallPlace, std::less<>> open;
  std::map<CallPlace, bool> out;
  for (std::size_t i = 0; i < session.messages.size(); ++i) {
    const Message& m = session.messages[i];
    for (std::size_t k = 0; k < m.content.size(); ++k) {
      if (const auto* u = m.content[k].get_if<ContentBlock::ToolUse>()) {
        if (m.role == MessageRole::Assistant) open.insert_or_assign(u->id, CallPlace{i, k});
      } else if (const auto* r = m.content[k].get_if<ContentBlock::ToolResult>()) {
        if (auto it = open.find(r->tool_call_id); it != open.end()) out[it->second] = r->is_error;
      }
    }
  }
  return out;
}

std::vector<HistoryTraceItem> trace_items(const Message& m, std::size_t index, const std::map<CallPlace, bool>& outcomes) {
  std::vector<HistoryTraceItem> out;
  for (std::size_t k = 0; k < m.content.size(); ++k) {
    const ContentBlock& block = m.content[k];
    if (const auto* t = block.get_if<ContentBlock::Text>()) {
      if (t->reasoning && !blank(*t->reasoning)) {
        out.push_back({.kind = "thinking", .text = std::string(trim_white_space(*t->reasoning))});
      }
      if (!blank(t->text)) out.push_back({.kind = "text", .text = std::string(trim_white_space(t->text))});
    } else if (const auto* u = block.get_if<ContentBlock::ToolUse>()) {
      std::string status = "running";
      if (auto it = outcomes.find(CallPlace{index, k}); it != outcomes.end()) status = it->second ? "fail" : "ok";
      out.push_back({.kind = "tool", .call_id = u->id, .name = u->name, .status = std::move(status),
                     .params = std::string(u->input.text())});
    }
  }
  return out;
}

bool reports_run_end(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t == kIterationLimit) return true;
  return t.size() > 24 && t.starts_with(kTaskDoneHead) && t.ends_with(kTaskDoneTail);
}

// Whether the message at `index` came after the record: by time, and among messages of the same
// millisecond (or without a time) by the count the conversation had when the record was made. Time goes
// first because earlier messages may have gone since (a question asked again replaces its unanswered copy).
bool came_after(const session::DisplayRecord& r, const Message& m, std::size_t index) {
  if (!m.timestamp || *m.timestamp == r.at) return index >= r.after;
  return *m.timestamp > r.at;
}

// For each display record, the position it shows at: before the longest run of last messages that all came
// after it (a message put in among older ones later, a clock that went back, cannot pull it up), and never
// before the record ahead of it.
std::vector<std::size_t> display_positions(const session::Session& session) {
  std::vector<std::size_t> out;
  out.reserve(session.display_records.size());
  std::size_t floor = 0;
  for (const auto& r : session.display_records) {
    std::size_t at = session.messages.size();
    while (at > floor && came_after(r, session.messages[at - 1], at - 1)) --at;
    out.push_back(at);
    floor = at;
  }
  return out;
}

HistoryMessage shown_record(const session::DisplayRecord& r) {
  HistoryMessage out;
  out.kind = std::string(session::to_string(r.kind));
  out.content = r.text;
  out.timestamp = r.at;
  switch (r.kind) {
    case session::DisplayRecord::Kind::TurnError:
      out.role = "assistant";
      out.steps_count = r.steps;
      break;
    case session::DisplayRecord::Kind::AnswerCut:
    case session::DisplayRecord::Kind::AnswerRefused: out.role = "assistant"; break;
    case session::DisplayRecord::Kind::AppendNotRun: out.role = "user"; break;
    case session::DisplayRecord::Kind::UnansweredQuestion:
      // The question as its turn showed it: the user's words and pictures, not the references' text.
      out.role = "user";
      out.content = std::string(runtime::message_as_written(r.text));
      out.images = r.images;
      break;
  }
  return out;
}

}  // namespace

std::vector<HistoryMessage> extract_history(const session::Session& session) {
  const std::map<CallPlace, bool> outcomes = call_outcomes(session);
  std::vector<HistoryMessage> out;
  bool distill_pending = false;
  const std::vector<std::size_t> positions = display_positions(session);
  std::size_t shown = 0;  // display records placed so far
  for (std::size_t index = 0; index < session.messages.size(); ++index) {
    const Message& m = session.messages[index];
    for (; shown < positions.size() && positions[shown] == index; ++shown) {
      out.push_back(shown_record(session.display_records[shown]));
    }
    const std::string text = m.text_content();
    if (m.role == MessageRole::User && std::string_view(text).starts_with(kDistillRequest)) {
      distill_pending = true;
      continue;
    }
    if (distill_pending) {
      distill_pending = false;
      if (m.role == MessageRole::Assistant) {
        if (!blank(text)) out.push_back(record("refine", text, m));
        continue;
      }
    }
    if (m.role == MessageRole::User && mobile_append::is_append_section(text)) {
      // Each instruction the user appended is shown where it joined the run, as the window showed it.
      for (auto& item : mobile_append::append_section_items(text)) out.push_back(record("user", std::move(item), m));
      continue;
    }
    if (m.role == MessageRole::System && std::string_view(text).starts_with(kDistillShortMarker)) {
      std::string_view rest = text;
      if (rest.starts_with(session::kDistillMarker)) rest.remove_prefix(session::kDistillMarker.size());
      while (rest.starts_with('\n')) rest.remove_prefix(1);
      rest = trim_white_space(rest);
      if (!rest.empty()) out.push_back(record("refine", std::string(rest), m));
      continue;
    }
    // A reply of tool calls alone has no text but its tool cards.
    const bool calls_tools = std::ranges::any_of(m.content, [](const ContentBlock& b) { return b.is<ContentBlock::ToolUse>(); });
    if (blank(text) && m.image_urls().empty() && m.audio_urls().empty() && !calls_tools) continue;
    if (m.internal) continue;
    if (m.role == MessageRole::System && text.starts_with('[')) continue;
    if (m.role == MessageRole::Assistant && reports_run_end(text)) continue;
    if (m.role == MessageRole::User && std::string_view(text).starts_with(kSystemPromptMarker)) continue;
    // The annotations a turn named and the references it carried were the model's to read; the user's
    // bubble holds what they wrote.
    std::string said = text;
    if (m.role == MessageRole::User) said = std::string(runtime::message_as_written(text));
    HistoryMessage r = record(std::string(session::to_string(m.role)), std::move(said), m);
    r.trace_items = trace_items(m, index, outcomes);
    out.push_back(std::move(r));
  }
  for (; shown < session.display_records.size(); ++shown) out.push_back(shown_record(session.display_records[shown]));
  return out;
}

std::vector<HistoryMessage> append_last_turn_user(std::vector<HistoryMessage> records, std::string_view text,
                                                  const std::vector<std::string>& images) {
  const std::string trimmed(trim_white_space(text));
  if (trimmed.empty() && images.empty()) return records;
  for (const auto& r : records) {
    if (r.role == "user" && r.content == trimmed) return records;
  }
  HistoryMessage r;
  r.role = "user";
  r.content = trimmed;
  r.images = images;
  records.push_back(std::move(r));
  return records;
}

SessionInfo session_info() {
  return SessionInfo{.version = "1.0.0", .name = "Velkor", .description = render(TextCode::AppDescription)};
}

}  // namespace velkor::app::shelf
