// The markdown outline a user reads: title, doc text, top-level capture names, then one block per step
// indented by depth, with nested steps inside their parent's block.

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "workflow/run_records.hpp"
#include "utils/overloaded.hpp"
#include "workflow/store.hpp"

namespace velkor::workflow {

namespace {

// The shortest form that reads back as the same number, never in exponent form: 2 -> "2", 1.5 -> "1.5".
std::string plain_number(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

std::string pretty_or_null(const Json& value) {
  try {
    return dump_pretty(value);
  } catch (const std::exception&) {
    return "null";
  }
}

class Outline {
 public:
  std::string text;

  void line(std::string_view s) {
    text += s;
    text += '\n';
  }

  void step(const Step& s, std::size_t depth) {
    const std::string indent(depth * 2, ' ');
    const char* marker = depth == 0 ? "###" : "####";
    auto detail = [&](std::string_view s2) { line(indent + std::string(s2)); };
    auto params = [&](const Json& with) {
      detail("- 参数:");
      detail(pretty_or_null(with));
    };
    auto children = [&](const std::vector<Step>& steps) {
      for (const auto& c : steps) step(c, depth + 1);
    };
    auto heading = [&](std::string_view tail) { line(fmt::format("{} {}. {}{}", marker, s.id, s.name, tail)); };
    auto description = [&] {
      if (!s.description.empty()) detail("- 描述: " + s.description);
    };

    std::visit(Overloaded{
                   [&](const action::Tool& a) {
                     heading(" (tool: " + a.tool + ")");
                     description();
                     params(a.with);
                   },
                   [&](const action::Seq& a) {
                     heading(" (seq)");
                     description();
                     detail(fmt::format("- 子步骤数: {}", a.steps.size()));
                     children(a.steps);
                   },
                   [&](const action::Loop& a) {
                     heading(" (loop)");
                     description();
                     if (a.def.for_each) {
                       detail("- for_each: " + to_text(a.def.for_each->items) + " as " + a.def.for_each->as);
                     }
                     if (a.def.repeat) detail(fmt::format("- repeat: {}", *a.def.repeat));
                     detail(fmt::format("- max: {}", a.def.max));
                     detail(fmt::format("- 子步骤数: {}", a.def.body.size()));
                     children(a.def.body);
                   },
                   [&](const action::If& a) {
                     heading(" (if)");
                     description();
                     detail("- 条件: " + to_text(a.def.condition));
                     detail(fmt::format("  then ({} steps):", a.def.then_steps.size()));
                     children(a.def.then_steps);
                     if (!a.def.else_steps.empty()) {
                       detail(fmt::format("  else ({} steps):", a.def.else_steps.size()));
                       children(a.def.else_steps);
                     }
                   },
                   [&](const action::Call& a) {
                     heading(" (call: " + called_workflow_id(a).value_or(a.workflow_id) + ")");
                     description();
                     if (const std::string p = pretty_or_null(a.with); p != "{}" && p != "null") {
                       detail("- 参数:");
                       detail(p);
                     }
                   },
                   [&](const action::Wait& a) {
                     heading(" (wait)");
                     description();
                     detail("- 提示词: " + a.prompt);
                     if (!a.auto_steps.empty()) {
                       detail(fmt::format("- 自动步骤数: {}", a.auto_steps.size()));
                       children(a.auto_steps);
                     }
                   },
                   [&](const action::Chat& a) {
                     heading(" (chat_agent)");
                     description();
                     detail("- 消息: " + a.message);
                     detail(fmt::format("- 截图: {}", a.with.screenshot));
                     if (a.with.max_steps) detail(fmt::format("- 最大步数: {}", *a.with.max_steps));
                     if (a.with.tools) detail("- 工具: " + quoted_list(*a.with.tools));
                     if (a.with.knowledge) detail("- 知识库: " + quoted_list(*a.with.knowledge));
                   },
                   [&](const action::Script& a) {
                     heading(" (script: " + a.def.runtime + ")");
                     description();
                     detail("- 代码:");
                     line("```" + a.def.runtime);
                     line(a.def.code);
                     line("```");
                   },
                   [&](const action::Assert& a) {
                     heading(" (assert)");
                     description();
                     detail("- 条件: " + to_text(a.def.condition));
                     if (a.def.message) detail("- 失败信息: " + *a.def.message);
                   },
                   [&](const action::Mcp& a) {
                     heading(" (mcp: " + a.def.server + "::" + a.def.tool + ")");
                     description();
                     if (const std::string p = pretty_or_null(a.def.with); p != "{}" && p != "null") {
                       detail("- 参数:");
                       detail(p);
                     }
                   },
                   [&](const action::Sleep& a) {
                     heading(" (sleep: " + plain_number(a.seconds) + "s)");
                     description();
                   },
                   [&](const action::Break&) { line(fmt::format("{} {}. break", marker, s.id)); },
                   [&](const action::Continue&) { line(fmt::format("{} {}. continue", marker, s.id)); },
                   [&](const action::Custom&) {
                     heading(" (custom)");
                     description();
                   },
               },
               s.action);
    line("");
  }
};

}  // namespace

std::string WorkflowStore::export_md(const Workflow& wf) {
  Outline out;
  out.line("# " + wf.name);
  if (wf.doc) out.line(*wf.doc);
  out.line("");
  bool any_capture = false;
  for (const auto& s : wf.steps) {
    if (!s.capture) continue;
    if (!any_capture) out.line("## 参数");
    any_capture = true;
    out.line("- " + *s.capture);
  }
  if (any_capture) out.line("");
  out.line("## 步骤");
  if (wf.steps.empty()) {
    out.line("_无步骤_");
  } else {
    for (const auto& s : wf.steps) out.step(s, 0);
  }
  return std::move(out.text);
}

}  // namespace velkor::workflow
