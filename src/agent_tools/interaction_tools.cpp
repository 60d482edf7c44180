/*
 * Carries out the tool calls that ask the user for something or work on annotations. tenet_add and
 * request_user_input check their text, queue a request on the signals of the call's context and
 * return its id at once, without waiting for the user. The annotation functions instead finish
 * their work before returning, each getting its store from the services anew. Optional values of
 * the wrong type are treated as missing, and refusals come back as failed tool results that the
 * model can read.
 */
#include "agent_tools/interaction_tools.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "agent/pending_requests.hpp"
#include "agent_tools/arguments.hpp"
#include "core/project.hpp"
#include "store/memory.hpp"
#include "text/unicode.hpp"
#include "utils/utf8.hpp"

namespace velkor::agent_tools {
namespace {

using tools::success_result;

constexpr std::size_t kLinkedSummaryChars = 80;

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// A number outside 32 bits reads as absent rather than being cut to fit: 3000000000 gives no
// value.
std::optional<std::int32_t> int32_arg(const Json& arguments, const char* key) {
  const auto v = integer_arg(arguments, key);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

}  // namespace

tools::ToolOutcome tenet_add(const InteractionServices& services, const Json& arguments, const tools::ToolCtx& ctx) {
  const std::string title = text_or_empty(arguments, "title");
  const std::string content = text_or_empty(arguments, "content");
  const std::string priority = text_arg(arguments, "priority").value_or("medium");
  // Only the exact text "global" selects the global scope; a missing or different value means the
  // project scope.
  const bool global = text_arg(arguments, "scope") == std::optional<std::string>("global");
  std::optional<std::string> project_dir;
  // Without a lookup function or an active project the directory stays empty, and the request goes
  // out with the same null project_path as a global one.
  if (!global && services.project_dir) {
    if (auto project = active_project(services.project_dir())) project_dir = project->dir;
  }
  if (title.empty()) return ToolResult::failure("title 不能为空");
  if (content.empty()) return ToolResult::failure("content 不能为空");
  // Text that is too long is refused with its count and the limit, so the model can shorten it
  // itself; annotation_add cuts its text instead. Exactly the limit is still accepted.
  if (const std::size_t n = char_count(title); n > kTenetTitleMaxChars) {
    return ToolResult::failure(fmt::format("title 超长：{} 字，上限 {} 字。请压缩为简短概括。", n, kTenetTitleMaxChars));
  }
  if (const std::size_t n = char_count(content); n > kTenetContentMaxChars) {
    return ToolResult::failure(fmt::format(
        "content 超长：{} 字，上限 {} 字。教导原则会进入每轮系统提示词，请只保留可执行的规则陈述，删除理由、背景与示例。", n,
        kTenetContentMaxChars));
  }
  Json payload = Json::object();
  payload["priority"] = priority;
  // The key is present in both scopes; null, not a missing key, says that no project is tied to
  // the request.
  payload["project_path"] = project_dir ? Json(*project_dir) : Json(nullptr);
  const std::string id = agent::approval::add(ctx.signals, "tenet", title, content, std::move(payload));
  return success_result(fmt::format("已提交用户审批。action_id={}。等待用户确认后保存为教导原则。", id));
}

tools::ToolOutcome request_user_input(const Json& arguments, const tools::ToolCtx& ctx) {
  agent::PendingInput request;
  request.title = text_or_empty(arguments, "title");
  request.prompt = text_or_empty(arguments, "prompt");
  request.input_type = text_arg(arguments, "input_type").value_or("text");
  // A typed answer that the call does not declare is masked and kept out of the conversation, the events
  // and the logs, like the schema's default; the other kinds of answer are the model's to read.
  request.sensitive = bool_arg(arguments, "sensitive").value_or(agent::sensitive_by_default(request.input_type));
  // These optional members stay empty when the argument is absent or has the wrong type, with no
  // default put in here.
  request.icon_path = text_arg(arguments, "icon_path");
  request.default_name = text_arg(arguments, "default_name");
  request.default_shortcut = text_arg(arguments, "default_shortcut");
  request.rel_x = int32_arg(arguments, "rel_x");
  request.rel_y = int32_arg(arguments, "rel_y");
  request.default_note = text_arg(arguments, "default_note");
  request.default_stage = text_arg(arguments, "default_stage");
  // Both checks read `request`, so they must stay before the move into the queue. A refused call
  // queues nothing.
  if (request.title.empty()) return ToolResult::failure("title 不能为空");
  if (request.prompt.empty()) return ToolResult::failure("prompt 不能为空");
  const std::string id = agent::user_input::add(ctx.signals, std::move(request));
  return success_result(fmt::format("已向用户请求输入。action_id={}。等待用户提交后继续。", id));
}

tools::ToolOutcome annotation_add(const InteractionServices& services, const Json& arguments) {
  // Text over the limit is cut without notice. The cut comes before the comparison with existing
  // annotations, so the keyword checked is the same one handed to the store.
  const std::string keyword(take_chars(text_or_empty(arguments, "keyword"), kAnnotationKeywordMaxChars));
  const std::string description(take_chars(text_or_empty(arguments, "description"), kAnnotationDescriptionMaxChars));
  std::vector<std::string> tags = text_list_arg(arguments, "tags");
  const std::optional<std::string> group = text_arg(arguments, "group");
  std::optional<std::int32_t> priority;
  if (const auto p = integer_arg(arguments, "priority")) {
    // Clamped before narrowing, so 3000000000 becomes 2147483647 instead of wrapping to a negative
    // number. int32_arg would have dropped the value.
    priority = static_cast<std::int32_t>(std::clamp<std::int64_t>(*p, std::numeric_limits<std::int32_t>::min(),
                                                                  std::numeric_limits<std::int32_t>::max()));
  }
  // The system group holds the program's own annotations; the model neither adds to it nor rewrites them.
  if (group && text::to_lower(trim_white_space(*group)) == "system") {
    return ToolResult::failure("group \"system\" is reserved for built-in annotations; use \"custom\" or leave group out");
  }
  annotation::AnnotationStore store = services.annotations();
  for (const auto& existing : store.list()) {
    // Either sign is enough to protect an annotation: the builtin flag or membership of the system
    // group.
    if (existing.keyword == keyword && (existing.builtin || existing.group == "system")) {
      return ToolResult::failure("Annotation '" + keyword +
                                 "' is built-in and cannot be replaced; choose a different keyword");
    }
  }
  // Marks the annotation as written by the model, whatever tags the call gave, and avoids a second
  // copy when the call already lists the tag.
  if (std::find(tags.begin(), tags.end(), kModelAuthoredTag) == tags.end()) tags.emplace_back(kModelAuthoredTag);
  auto added = store.add(keyword, description, text_list_arg(arguments, "keywords"), text_list_arg(arguments, "paths"),
                         std::move(tags), group, priority, text_arg(arguments, "memory_entry_id"));
  if (!added) return ToolResult::failure(std::move(added.error()));
  return success_result("Annotation '" + keyword + "' saved (id=" + added->id + ")");
}

tools::ToolOutcome annotation_remove(const InteractionServices& services, const Json& arguments) {
  const std::string keyword = text_or_empty(arguments, "keyword");
  // Whether the keyword can be removed is left to the store, whose error text becomes the tool's
  // failure.
  auto removed = services.annotations().remove(keyword);
  if (!removed) return ToolResult::failure(std::move(removed.error()));
  return success_result("Annotation '" + keyword + "' removed");
}

tools::ToolOutcome annotation_search(const InteractionServices& services, const Json& arguments) {
  const std::string keyword = text_or_empty(arguments, "keyword");
  if (keyword.empty()) return ToolResult::failure("keyword is required");
  const auto found = services.annotations().search(keyword);
  // Finding nothing is a success with a plain sentence, so the model does not take it for a failed
  // call.
  if (found.empty()) return success_result("No annotations matching '" + keyword + "'.");
  const auto builtin = std::count_if(found.begin(), found.end(), [](const auto& a) { return a.builtin; });
  std::string out = "## Annotations matching '" + keyword + "' (total: " + std::to_string(found.size()) +
                    ", builtin: " + std::to_string(builtin) + ")\n\n";
  for (const auto& a : found) {
    out += "- **" + a.keyword + "**" + (a.builtin ? " [builtin]" : "") + ": " + a.description + "\n";
    if (!a.paths.empty()) out += "  - paths: " + join(a.paths, ", ") + "\n";
    if (!a.tags.empty()) out += "  - tags: " + join(a.tags, ", ") + "\n";
    out += "  - group: " + a.group + " | priority: " + std::to_string(a.priority) + "\n";
    if (a.memory_entry_id) {
      out += "  - memory_entry: " + *a.memory_entry_id + "\n";
      if (services.database) {
        // The linked summary is an extra. With no database, a failed lookup (`entry` false) or no
        // entry of that id (`*entry` empty), its line is left out and the id above still stands.
        auto entry = store::get_entry_by_id(*services.database, *a.memory_entry_id);
        if (entry && *entry) out += "    → " + std::string(take_chars((*entry)->summary, kLinkedSummaryChars)) + "\n";
      }
    }
  }
  return success_result(std::move(out));
}

}  // namespace velkor::agent_tools
