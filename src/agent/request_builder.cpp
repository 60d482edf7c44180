// The agent's model requests, the cross-session memory block of the leader's prompt and the diagnostic
// lines around each model call.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/agent_state.hpp"
#include "agent/system_prompt.hpp"
#include "config/preferences.hpp"
#include "core/project.hpp"
#include "store/memory_search.hpp"
#include "text/unicode.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/data_folder.hpp"

namespace velkor::agent {

namespace {

constexpr std::int64_t kDistilledEntryLimit = 5;
constexpr std::size_t kOtherProjectJournalLimit = 8;
constexpr std::size_t kDistilledTitleChars = 100;
constexpr std::size_t kShortIntentBytes = 9;

// A distilled conversation's line: its intent when that reads as a title, else the start of its summary.
std::optional<std::string> distilled_line(const memory::MemoryEntry& entry) {
  if (entry.intent.empty() && entry.summary.empty()) return std::nullopt;
  // The length is in bytes: an intent of three Chinese characters takes 9 bytes in UTF-8 and gives
  // way to the summary, while four characters (12 bytes) pass. A leading '#' also rules the intent
  // out.
  const bool intent_is_title = entry.intent.size() > kShortIntentBytes && !entry.intent.starts_with('#');
  const std::string_view title = intent_is_title ? std::string_view(entry.intent)
                                                 : take_chars(entry.summary, kDistilledTitleChars);
  return fmt::format("- {} (ID: {})", title, entry.id);
}

}  // namespace

// Without a whitelist every registered tool is offered; a whitelist that is present but empty
// offers none. Names must match exactly.
std::vector<ToolDefinition> ReactAgent::current_tool_definitions() const {
  std::vector<ToolDefinition> definitions = tools.get_schemas();
  if (tool_whitelist) {
    const auto& allowed = *tool_whitelist;
    std::erase_if(definitions, [&](const ToolDefinition& d) {
      return std::find(allowed.begin(), allowed.end(), d.function.name) == allowed.end();
    });
  }
  return definitions;
}

// Builds the next request from the session's history, a pending model notice, the system prompt
// and the tool schemas. It changes agent state: it records in notice_in_flight which notice this
// request carries, and model_call_succeeded relies on that record once the call has gone through.
MessageRequest ReactAgent::build_request(const std::string& system_prompt) {
  MessageRequest request;
  request.model = config.model;
  request.messages =
      session.to_api_messages(config.supports_vision, prompt_services_or_none().media.get(), config.supports_audio);

  // The notice stays pending until a call carrying it succeeds: a failed or cancelled call must not leave
  // the model unaware of the switch.
  if (pending_model_notice) {
    // The notice is added to this request's messages after the history, not to the session, so a
    // retry builds it anew instead of stacking copies.
    const ModelPair& notice = *pending_model_notice;
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = fmt::format("当前模型已切换至 {}（provider: {}）", notice.model, notice.provider);
    request.messages.push_back(std::move(message));
    notice_in_flight = notice;
  } else {
    // Clears what an earlier call may have left behind; otherwise a success here would confirm a
    // notice this request did not carry.
    notice_in_flight.reset();
  }

  // Filled on first use and reused afterwards, so the tool list stays the same between requests. A
  // later change to the tools or the whitelist has no effect here until the cache is reset.
  if (!tool_schema_cache) {
    tool_schema_cache = current_tool_definitions();
    VLOG_INFO("[PromptCache] Tool schemas cached ({} tools) for session", tool_schema_cache->size());
  }
  request.stream = true;
  return std::move(request).with_merged_system(system_prompt).with_tools(*tool_schema_cache);
}

// Call only after the request from the latest build_request succeeded; on failure, skipping it
// keeps the notice pending for the next request.
void ReactAgent::model_call_succeeded() {
  if (!notice_in_flight) return;
  // The model may be switched again during the call. If the request carried A and B is pending by
  // now, the two differ: A becomes the announced model and B stays for the next request.
  if (pending_model_notice == notice_in_flight) pending_model_notice.reset();
  announced_model = std::move(*notice_in_flight);
  notice_in_flight.reset();
}

// Joins up to three parts with blank lines: the end of this project's journal, titles of distilled
// conversations, and a navigation section saying where to read more. A source that cannot be read
// just leaves its part out.
std::optional<std::string> ReactAgent::load_cross_session_context(std::optional<std::string_view> session_id) const {
  const PromptServices& services = prompt_services_or_none();
  const std::string project_dir = prompt::preferences_of(services)->project_dir;
  // Without a data folder there are no journals to read or name.
  const auto& folder = services.folder;
  std::optional<std::filesystem::path> journal_path;
  if (folder) journal_path = active_memory_md_path(folder->data(), project_dir);
  std::vector<std::string> parts;

  if (journal_path) {
    if (auto journal = read_text_file(*journal_path)) {
      const std::string tail = memory_journal_tail(*journal, kMemoryTailChars);
      // Trimming only decides whether the tail holds anything; the text itself goes in untrimmed.
      if (!text::trim(tail).empty()) parts.push_back("## Leader Memory Update (跨会话传递)\n" + tail);
    }
  }

  store::EntryFilter filter;
  filter.kind = memory::MemoryKind::Distill;
  filter.limit = kDistilledEntryLimit;
  // Unlike the journal above, which belongs to project_dir, these titles come from all projects.
  filter.all_projects = true;
  if (auto entries = store::search_entries_filtered(memory_db(), filter)) {
    std::vector<std::string> lines;
    for (const auto& entry : *entries) {
      if (auto line = distilled_line(entry)) lines.push_back(std::move(*line));
    }
    if (!lines.empty()) {
      parts.push_back(fmt::format("## 历史对话提炼（标题可用于检索，LLM自查）\n{}", fmt::join(lines, "\n")));
    }
  }

  // Navigation needs a session id or some memory above it. Other projects' journals alone do not
  // produce a block, since they are looked up only inside this branch.
  if (session_id || !parts.empty()) {
    std::string nav = "## 记忆导航";
    if (session_id) nav += fmt::format("\n- 当前 session id：{}（memory_session_context 精查本会话细节）", *session_id);
    if (journal_path) nav += fmt::format("\n- 更多记忆摘要：read {}（记忆日志全文，工作记忆）", journal_path->string());
    const auto others = folder ? other_project_memory_paths(folder->data(), project_dir)
                               : std::vector<std::pair<std::string, std::filesystem::path>>{};
    if (!others.empty()) {
      nav += "\n\n- 其它项目记忆（跨话题切换时 read 对应文件恢复项目感知）：";
      // Names at most the first 8 journals, in the order the lookup returned them.
      for (std::size_t i = 0; i < others.size() && i < kOtherProjectJournalLimit; ++i) {
        nav += fmt::format("\n  - {}: {}", others[i].first, others[i].second.string());
      }
    }
    parts.push_back(std::move(nav));
  }

  if (parts.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(parts, "\n\n"));
}

void ReactAgent::emit_exec(std::string_view text) const { VLOG_INFO("[EXEC] {}", text); }

void ReactAgent::emit_pre_llm_diag(const ApiMessages& messages) const {
  // The conversation's block counted its assistant messages as they went in; only the others are read.
  std::size_t with_reasoning = messages.tally().assistants_with_reasoning;
  std::size_t without_reasoning = messages.tally().assistants_without_reasoning;
  // Adds the notes after the tallied ones to the running counts. With a tally of 3 with and 0
  // without reasoning, one later assistant note lacking it makes 3 and 1, and the lines below are
  // written.
  messages.for_each_note([&](std::size_t, const ApiMessages::Note& m) {
    if (m.role == "assistant") (m.has_reasoning ? with_reasoning : without_reasoning)++;
  }, messages.tallied());
  // Only a mix is worth a look: some providers reject a history where only part of the turns carry reasoning.
  if (with_reasoning == 0 || without_reasoning == 0) return;
  // This second pass is needed because the mix is known only after counting; it runs only for
  // mixed histories.
  messages.for_each_note([&](std::size_t i, const ApiMessages::Note& m) {
    if (m.role != "assistant") return;
    emit_exec(fmt::format("// diag: api_msg[{}] asst rc={} tc={}", i, m.has_reasoning ? "Y" : "N",
                          messages[i].contains("tool_calls") ? "Y" : "N"));
  });
}

void ReactAgent::emit_post_llm_diag(std::uint32_t iteration, const std::vector<session::ContentBlock>& reply) const {
  const session::ContentBlock::Text* reasoning_block = nullptr;
  std::size_t tool_calls = 0;
  for (const auto& block : reply) {
    if (block.is<session::ContentBlock::ToolUse>()) ++tool_calls;
    // Only the first text block with reasoning is reported, but the loop goes on to the end
    // because tool calls may follow it and all are counted.
    if (reasoning_block == nullptr) {
      if (const auto* text = block.get_if<session::ContentBlock::Text>(); text != nullptr && text->reasoning) {
        reasoning_block = text;
      }
    }
  }
  // A reply without reasoning logs nothing, even when it has tool calls.
  if (reasoning_block == nullptr) return;
  emit_exec(fmt::format("// reasoning: {} chars, {} tool_calls (iter {})", reasoning_block->reasoning->size(),
                        tool_calls, iteration));
}

}  // namespace velkor::agent
