#include "text/truncate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "utils/utf8.hpp"

namespace velkor::text {

namespace {

// Their output is structured data the caller parses, so it is only cut when it is no JSON anyway.
constexpr std::array<std::string_view, 7> kJsonDesktopTools = {
    "desktop_semantic_action", "desktop_semantic_observe", "desktop_semantic_execute",
    "desktop_semantic_candidate", "desktop_agent_step", "desktop_target_bind", "desktop_targets_list"};

constexpr std::size_t kReadGrepLimit = 60000;
constexpr std::size_t kWebLimit = 32000;

std::string head_and_tail(std::string_view output, std::size_t total, std::size_t limit) {
  const auto head = static_cast<std::size_t>(static_cast<double>(limit) * 0.6);
  const auto tail = static_cast<std::size_t>(static_cast<double>(limit) * 0.4);
  return fmt::format("{}\n\n[中间 {} 字符已截断，原始长度 {} 字符]\n\n{}", take_chars(output, head),
                     total - head - tail, total, last_chars(output, tail));
}

std::string plain_cut(std::string_view output, std::size_t total, std::size_t limit) {
  return fmt::format("{}...\n[输出已截断，原始长度 {} 字符]", take_chars(output, limit), total);
}

}  // namespace

std::string truncate_tool_output(std::string_view output, std::size_t limit, std::string_view tool_name) {
  if (tool_name == "task_dispatch") return std::string(output);
  if (std::ranges::find(kJsonDesktopTools, tool_name) != kJsonDesktopTools.end() &&
      nlohmann::json::accept(output)) {
    return std::string(output);
  }
  std::size_t head_tail_limit = 0;
  if (tool_name == "Read" || tool_name == "Grep") {
    head_tail_limit = kReadGrepLimit;
  } else if (tool_name.starts_with("web_")) {
    head_tail_limit = kWebLimit;
  }
  const std::size_t total = char_count(output);
  if (head_tail_limit > 0) {
    return total <= head_tail_limit ? std::string(output) : head_and_tail(output, total, head_tail_limit);
  }
  return total <= limit ? std::string(output) : plain_cut(output, total, limit);
}

std::string truncate_output(std::string_view text, std::size_t limit) {
  const std::size_t total = char_count(text);
  if (total <= limit) return std::string(text);
  return fmt::format("{}...\n[output truncated, {} characters total]", take_chars(text, limit), total);
}

}  // namespace velkor::text
