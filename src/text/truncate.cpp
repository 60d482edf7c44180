#include "text/truncate.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "utils/utf8.hpp"

namespace velkor::text {

namespace {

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

std::string truncate_tool_output(std::string_view output, std::size_t limit, OutputRule rule) {
  using Cut = OutputRule::Cut;
  if (rule.cut == Cut::Whole) return std::string(output);
  if (rule.cut == Cut::WholeWhenJson && nlohmann::json::accept(output)) return std::string(output);
  const std::size_t total = char_count(output);
  if (rule.cut == Cut::HeadAndTail && rule.limit > 0) {
    return total <= rule.limit ? std::string(output) : head_and_tail(output, total, rule.limit);
  }
  if (rule.cut == Cut::Limit && rule.limit > 0) limit = rule.limit;
  return total <= limit ? std::string(output) : plain_cut(output, total, limit);
}

std::string truncate_output(std::string_view text, std::size_t limit) {
  const std::size_t total = char_count(text);
  if (total <= limit) return std::string(text);
  return fmt::format("{}...\n[output truncated, {} characters total]", take_chars(text, limit), total);
}

}  // namespace velkor::text
