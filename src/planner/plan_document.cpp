#include "planner/plan_document.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "utils/utf8.hpp"

namespace velkor::planner {
namespace {

constexpr std::string_view kTitlePrefix = "# 计划：";
constexpr std::string_view kSeparator = "---";

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view trim(std::string_view s) { return trim_white_space(s); }

std::string join_trimmed(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return std::string(trim(joined));
}

std::string* meta_field(ParsedPlan& plan, std::string_view key) {
  if (key == "requirement") return &plan.requirement;
  if (key == "status") return &plan.status;
  if (key == "project") return &plan.project;
  return &plan.goal_type;
}

// The number of a task label such as 方向2, Task-2, Task2 or 2; 0 for anything else.
std::uint64_t task_number(std::string_view label) {
  for (std::string_view prefix : {std::string_view("方向"), std::string_view("Task-"), std::string_view("Task")}) {
    if (label.starts_with(prefix)) {
      label.remove_prefix(prefix.size());
      break;
    }
  }
  if (label.starts_with('+')) label.remove_prefix(1);
  if (label.empty() || !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), value);
  if (ec != std::errc() || end != label.data() + label.size()) return 0;
  return value;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : lines_(split_lines(text)) {}

  ParsedPlan read() {
    std::size_t i = 0;
    while (i < lines_.size()) {
      const std::string_view t = trim(lines_[i]);
      if (t.starts_with(kTitlePrefix)) {
        read_title(t);
        ++i;
      } else if (t == "## 元信息") {
        i = read_meta(i + 1);
      } else if (t == "## 验收") {
        std::string text;
        i = gather_to_separator(i + 1, text);
        if (plan_.requirement.empty()) plan_.requirement = std::move(text);
      } else if (t == "## 现状理解" || t == "## 现状理解（核心）") {
        i = gather_to_separator(i + 1, plan_.context);
      } else if (t == "## 执行范围" || t == "## 任务拆解") {
        i = read_tasks(i + 1);
      } else {
        ++i;
      }
    }
    std::stable_sort(plan_.tasks.begin(), plan_.tasks.end(),
                     [](const ParsedTask& a, const ParsedTask& b) { return a.id < b.id; });
    return std::move(plan_);
  }

 private:
  bool is_separator(std::size_t i) const { return i < lines_.size() && trim(lines_[i]) == kSeparator; }

  void read_title(std::string_view t) {
    std::string_view rest = t;
    while (rest.starts_with(kTitlePrefix)) rest.remove_prefix(kTitlePrefix.size());
    rest = trim(rest);
    if (const auto at = rest.find(" / "); at != std::string_view::npos) {
      plan_.project = std::string(trim(rest.substr(0, at)));
      plan_.topic = std::string(trim(rest.substr(at + 3)));
    } else {
      plan_.topic = std::string(rest);
    }
  }

  // Label lines up to the block's "---" (a heading does not end it); returns the index of that line.
  std::size_t read_meta(std::size_t i) {
    for (; i < lines_.size() && !is_separator(i); ++i) {
      const std::string_view t = trim(lines_[i]);
      for (const PlanMetaField& field : kPlanMetaFields) {
        if (t.starts_with(field.label)) {
          *meta_field(plan_, field.key) = std::string(trim(t.substr(field.label.size())));
          break;
        }
      }
    }
    return i;
  }

  std::size_t gather_to_separator(std::size_t i, std::string& out) {
    std::vector<std::string_view> body;
    for (; i < lines_.size() && !is_separator(i); ++i) body.push_back(lines_[i]);
    out = join_trimmed(body);
    return i;
  }

  // A "---" ends a task body when an empty line, a heading or the end of the text follows it.
  bool ends_body(std::size_t i) const {
    if (i + 1 >= lines_.size()) return true;
    const std::string_view next = trim(lines_[i + 1]);
    return next.empty() || next.starts_with("### ") || next.starts_with("## ");
  }

  // Tasks until a "## " heading (where the main scan resumes) or the end of the text.
  std::size_t read_tasks(std::size_t i) {
    while (i < lines_.size()) {
      const std::string_view t = trim(lines_[i]);
      if (t.starts_with("## ")) return i;
      if (!t.starts_with("### ")) {
        ++i;
        continue;
      }
      ParsedTask task;
      const std::string_view heading = trim(t.substr(4));
      if (const auto colon = heading.find(':'); colon != std::string_view::npos) {
        task.id = task_number(trim(heading.substr(0, colon)));
        task.name = std::string(trim(heading.substr(colon + 1)));
      } else {
        task.name = std::string(heading);
      }
      std::vector<std::string_view> body;
      ++i;
      while (i < lines_.size()) {
        const std::string_view b = trim(lines_[i]);
        if (b.starts_with("### ") || b.starts_with("## ")) break;
        if (b == kSeparator) {
          if (ends_body(i)) {
            ++i;
            break;
          }
          ++i;
          continue;
        }
        body.push_back(lines_[i]);
        ++i;
      }
      task.understanding = join_trimmed(body);
      plan_.tasks.push_back(std::move(task));
    }
    return i;
  }

  std::vector<std::string_view> lines_;
  ParsedPlan plan_;
};

std::string_view or_placeholder(const std::string& value) {
  return value.empty() ? kPlanPlaceholder : std::string_view(value);
}

}  // namespace

ParsedPlan parse_plan_document(std::string_view text) { return Reader(text).read(); }

std::string render_plan_document(const ParsedPlan& plan, std::string_view created) {
  std::string out;
  auto line = [&out](std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) out += p;
    out += '\n';
  };
  auto separator = [&] { out += "\n---\n\n"; };
  line({kTitlePrefix, plan.project, " / ", plan.topic});
  line({});
  line({"## 元信息"});
  line({"- 版本: v1"});
  line({"- 创建: ", created});
  line({"- 状态: ", plan.status.empty() ? kPlanMetaFields[1].empty_default : std::string_view(plan.status)});
  line({"- 项目: ", plan.project});
  line({"- 需求来源: ", plan.requirement});
  line({"- 目标类型: ", plan.goal_type.empty() ? kPlanMetaFields[3].empty_default : std::string_view(plan.goal_type)});
  separator();
  line({"## 验收"});
  line({});
  line({or_placeholder(plan.requirement)});
  separator();
  line({"## 现状理解（核心）"});
  line({});
  line({or_placeholder(plan.context)});
  separator();
  line({"## 执行范围"});
  line({});
  for (const ParsedTask& task : plan.tasks) {
    line({"### 方向", std::to_string(task.id), ": ", task.name});
    line({});
    line({or_placeholder(task.understanding)});
    line({});
  }
  return out;
}

}  // namespace velkor::planner
