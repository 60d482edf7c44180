/*
 * Turns the finished steps of a run into a memory entry. Steps are first shortened by
 * make_persisted_step, and entry_from_exec_steps then derives the id, summary, tags and output
 * from them. Texts are cut to byte limits without splitting a character, and tags pass through one
 * normal form so that equal ones meet.
 */
#include "memory/entry_build.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "text/unicode.hpp"
#include "utils/utf8.hpp"

namespace velkor::memory {

// The limit counts bytes of the kept text, and the dots come on top, so a result can be limit + 3
// bytes long. With limit 4, "abcé" (5 bytes) would be cut inside the é, so the cut moves back to 3
// and gives "abc...".
std::string truncate(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, floor_char_boundary(text, limit)));
  out += "...";
  return out;
}

std::string build_entry_id(AgentType agent, std::string_view session_id, std::string_view turn_id,
                           std::uint32_t sequence) {
  // Session "0123456789", turn "t1" and sequence 7 end in "-01234567-t1-007". The width is a
  // minimum: 1000 keeps its four digits.
  return fmt::format("{}-{}-{}-{:03}", to_text(agent), take_chars(session_id, 8), turn_id, sequence);
}

std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    // Trimming has to come before the replacement, or outer spaces would turn into underscores. "
    // Disk-Full " and "disk full" both become "disk_full", and the first one keeps its place.
    std::string lowered = text::to_lower(text::trim(tag));
    std::replace_if(lowered.begin(), lowered.end(), [](char c) { return c == ' ' || c == '-'; }, '_');
    std::string once;
    once.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      once += lowered[i];
      if (lowered[i] == '_' && i + 1 < lowered.size() && lowered[i + 1] == '_') ++i;
    }
    if (once.empty() || std::find(out.begin(), out.end(), once) != out.end()) continue;
    out.push_back(std::move(once));
  }
  return out;
}

std::vector<std::string> tool_category_tags(const std::vector<std::string>& tool_names) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kPrefixes = {{
      {"file_", "file_ops"},
      {"search_", "file_ops"},
      {"system_", "system"},
      {"process_", "system"},
      {"memory_", "memory"},
      {"timeline_", "memory"},
      {"session_", "memory"},
      {"desktop_", "desktop"},
      {"planner_", "planner"},
      {"browser_", "browser"},
  }};
  std::vector<std::string> out;
  for (const auto& name : tool_names) {
    for (const auto& [prefix, category] : kPrefixes) {
      if (!name.starts_with(prefix)) continue;
      // Categories appear once, in order of first use: a "file_" tool followed by a "search_" tool
      // yields a single "file_ops". Names without a listed prefix add nothing.
      if (std::find(out.begin(), out.end(), category) == out.end()) out.emplace_back(category);
      break;
    }
  }
  return out;
}

PersistedStep make_persisted_step(std::string tool, const Json& params, const std::optional<std::string>& result,
                                  bool success, std::optional<std::uint64_t> duration_ms) {
  PersistedStep step;
  step.tool = std::move(tool);
  // The cut is made on the serialized text, so a long summary may no longer parse as JSON.
  step.params_summary = truncate(dump_compact(params), kParamsSummaryBytes);
  step.result_summary = result ? truncate(*result, kResultSummaryBytes) : std::string();
  step.success = success;
  step.duration_ms = duration_ms;
  return step;
}

MemoryEntry entry_from_exec_steps(std::string session_id, std::string turn_id, std::uint32_t sequence,
                                  const std::vector<PersistedStep>& steps, std::vector<std::string> tools_used,
                                  bool success, std::optional<std::string> output,
                                  std::optional<std::string> goal_type, std::optional<std::string> task_chain_id) {
  std::vector<std::string> parts;
  for (const auto& step : steps) {
    // The cap counts parts, not steps: a step with an empty result is skipped and uses up no
    // place.
    if (parts.size() >= kSummaryParts) break;
    const auto head = take_chars(step.result_summary, kSummaryPartChars);
    if (head.empty()) continue;
    parts.push_back(fmt::format("{}: {}", step.tool, head));
  }
  std::string summary = parts.empty() ? std::string(success ? "completed" : "failed") : fmt::format("{}", fmt::join(parts, "; "));

  // A missing goal type enters as an empty string, which normalize_tags drops.
  std::vector<std::string> tags{goal_type.value_or(""), success ? "success" : "failure"};
  for (auto& category : tool_category_tags(tools_used)) tags.push_back(std::move(category));

  // The id must be built first, since the next statement moves session_id and turn_id away. For
  // the same reason the tags above read goal_type and tools_used before these are moved into the
  // entry.
  std::string id = build_entry_id(AgentType::Exec, session_id, turn_id, sequence);
  MemoryEntry entry = MemoryEntry::create(std::move(id), std::move(session_id), std::move(turn_id), AgentType::Exec,
                                          MemoryKind::TaskTrace);
  entry.sequence = sequence;
  entry.tools_used = std::move(tools_used);
  entry.success = success;
  entry.summary = truncate(summary, kEntrySummaryBytes);
  entry.tags = normalize_tags(tags);
  entry.goal_type = std::move(goal_type);
  entry.task_chain_id = std::move(task_chain_id);

  // A given output wins, even an empty one. Otherwise only the last step is asked; earlier results
  // are not searched.
  if (output) {
    entry.output = truncate(*output, kEntryOutputBytes);
  } else if (!steps.empty() && !steps.back().result_summary.empty()) {
    entry.output = truncate(steps.back().result_summary, kEntryOutputBytes);
  }
  // Keeps the latest steps: were the cap 3, five steps would give first = 2 and keep the last
  // three. The comparison prevents the unsigned subtraction from wrapping for short runs.
  const std::size_t first = steps.size() > kKeptSteps ? steps.size() - kKeptSteps : 0;
  entry.execution_steps.assign(steps.begin() + static_cast<std::ptrdiff_t>(first), steps.end());
  return entry;
}

}  // namespace velkor::memory
