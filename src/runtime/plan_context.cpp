/*
 * Cuts a plan document down to what one sub-task needs, and decides which file may be read as a
 * plan. The excerpt works on line views into the plan text: two passes collect the goal and state
 * sections, a third the numbered direction, and the brief stands in when that direction has no
 * body. The path check resolves links first and then judges only the resolved path.
 */
#include "runtime/plan_context.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "utils/utf8.hpp"

namespace velkor::runtime {

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // The <= gives a final newline or an empty text one last empty line: "a\n" yields "a" and "".
  // The views point into text, which must outlive them.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

std::string join_trimmed(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += lines[i];
  }
  return std::string(trim_white_space(joined));
}

// The lines of the "## " section opened by one of `openers`, up to a "---" line; nested "## " headings
// are skipped.
std::string section(const std::vector<std::string_view>& lines, std::initializer_list<std::string_view> openers) {
  std::vector<std::string_view> collected;
  bool inside = false;
  for (std::string_view line : lines) {
    const std::string_view t = trim_white_space(line);
    if (!inside) {
      for (std::string_view o : openers) inside = inside || t == o;
      continue;
    }
    if (t == "---") break;
    // Only the heading is dropped, not the lines under it, so without a "---" the section runs to
    // the end of the plan.
    if (t.starts_with("## ")) continue;
    collected.push_back(line);
  }
  return join_trimmed(collected);
}

}  // namespace

std::string extract_focused_plan_context(std::string_view plan, std::uint64_t task_no, std::string_view brief) {
  const std::vector<std::string_view> lines = split_lines(plan);
  const std::string goal = section(lines, {"## 验收"});
  const std::string state = section(lines, {"## 现状理解", "## 现状理解（核心）"});

  // The closing colon keeps task 1 from matching the heading of task 10.
  const std::string prefixes[] = {fmt::format("### 方向{}:", task_no), fmt::format("### Task-{}:", task_no),
                                  fmt::format("### task-{}:", task_no)};
  std::string titles;
  std::vector<std::string_view> direction;
  bool inside = false;
  for (std::string_view line : lines) {
    const std::string_view t = trim_white_space(line);
    bool heading = false;
    for (const auto& p : prefixes) heading = heading || t.starts_with(p);
    // Tested before the end check below, because a matching heading itself starts with "### ". A
    // repeated heading adds a second title and its lines to the same body.
    if (heading) {
      const std::string_view title = trim_white_space(t.substr(t.find(':') + 1));
      titles += fmt::format("## 当前执行方向{}: {}\n", task_no, title);
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (t.starts_with("### ") || t.starts_with("## ") || t == "---") {
      inside = false;
      continue;
    }
    direction.push_back(line);
  }
  const std::string body = join_trimmed(direction);

  std::string out;
  if (!goal.empty()) out += "## 目标与成功标准\n" + goal + "\n\n";
  if (!state.empty()) out += "## 现状理解（核心）\n" + state + "\n\n";
  out += titles;
  out += body.empty() ? "## 当前执行任务\n" + std::string(brief) : body;
  out += "\n";
  return out;
}

std::optional<std::filesystem::path> resolve_plan_document(std::string_view plan_path, const std::filesystem::path& plan_dir) {
  namespace fs = std::filesystem;
  if (plan_path.empty() || plan_dir.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(plan_dir, ec);
  if (ec) return std::nullopt;
  fs::path candidate(plan_path);
  if (candidate.is_relative()) candidate = root / candidate;
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec || !fs::is_regular_file(resolved, ec)) return std::nullopt;
  // The suffix is tested on the resolved name, so a link called x.plan.md that points at notes.txt
  // is refused.
  const std::string name = resolved.filename().string();
  if (!name.ends_with(".plan.md")) return std::nullopt;
  const fs::path rel = resolved.lexically_relative(root);
  // Compares whole path components: for root /p/plans, /p/plans-old/a.plan.md becomes
  // ../plans-old/a.plan.md and is refused, where a string prefix test would accept it.
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return resolved;
}

}  // namespace velkor::runtime
