#include "workflow/human_step.hpp"

#include <set>

#include "tools/declared_tools.hpp"
#include "utils/utf8.hpp"
#include "workflow/compiler.hpp"

namespace velkor::workflow {
namespace {


std::string blocker_step_name(const Step& step) { return "步骤「" + step.name + "」"; }

// The walk shared by both forms: `follow` is asked for every call step met and gives the called
// workflow's blocker, or nothing when calls are not followed.
template <typename Follow>
std::optional<std::string> blocker_walk_steps(const std::vector<Step>& steps, Follow& follow);

template <typename Follow>
std::optional<std::string> blocker_walk_step(const Step& step, Follow& follow) {
  return std::visit(
      [&](const auto& a) -> std::optional<std::string> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::Tool>) {
          const tools::ToolDeclaration* declared = tools::declared_or_family(a.tool);
          if (declared != nullptr && declared->waits_for_person)
            return blocker_step_name(step) + "调用 " + a.tool + "，会停下来等用户";
          return std::nullopt;
        } else if constexpr (std::is_same_v<A, action::Wait>) {
          if (!trim_white_space(a.prompt).empty()) return blocker_step_name(step) + "是 wait 确认环节，会暂停等用户在 HUD 点继续";
          return blocker_walk_steps(a.auto_steps, follow);
        } else if constexpr (std::is_same_v<A, action::Chat>) {
          return blocker_step_name(step) + "是 Chat 步骤，其 Agent 白名单含 request_user_input 等会停下来等人的工具";
        } else if constexpr (std::is_same_v<A, action::Seq>) {
          return blocker_walk_steps(a.steps, follow);
        } else if constexpr (std::is_same_v<A, action::Loop>) {
          return blocker_walk_steps(a.def.body, follow);
        } else if constexpr (std::is_same_v<A, action::If>) {
          if (auto hit = blocker_walk_steps(a.def.then_steps, follow)) return hit;
          return blocker_walk_steps(a.def.else_steps, follow);
        } else if constexpr (std::is_same_v<A, action::Call>) {
          if (auto called = called_workflow_id(a)) return follow(*called);
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      step.action);
}

template <typename Follow>
std::optional<std::string> blocker_walk_steps(const std::vector<Step>& steps, Follow& follow) {
  for (const auto& step : steps)
    if (auto hit = blocker_walk_step(step, follow)) return hit;
  return std::nullopt;
}

struct CallsNotFollowed {
  std::optional<std::string> operator()(const std::string&) const { return std::nullopt; }
};

// Follows calls through the store. A workflow is read and examined at most once per question: one on the
// current chain would only repeat itself, and one examined before had no blocker (else the search ended).
struct CallsFollowed {
  const WorkflowSource& store;
  std::set<std::string, std::less<>> seen;

  std::optional<std::string> operator()(const std::string& id) {
    if (!seen.insert(id).second) return std::nullopt;
    auto called = store.get(id);
    if (!called) return std::nullopt;
    return blocker_walk_steps(called->steps, *this);
  }
};

}  // namespace

std::optional<std::string> human_blocker_in_step(const Step& step) {
  CallsNotFollowed none;
  return blocker_walk_step(step, none);
}

std::optional<std::string> human_blocker_in_steps(const std::vector<Step>& steps) {
  CallsNotFollowed none;
  return blocker_walk_steps(steps, none);
}

std::optional<std::string> human_blocker_with_calls(const WorkflowSource& store, const std::vector<Step>& steps,
                                                    std::string_view self_id) {
  CallsFollowed calls{store, {}};
  if (!self_id.empty()) calls.seen.emplace(self_id);
  return blocker_walk_steps(steps, calls);
}

std::string schedule_save_refusal(std::string_view blocker) {
  return "无法定时执行：" + std::string(blocker) + "。定时运行必须能在无人介入下跑完——请去掉该环节，或改用手动运行。";
}

std::string schedule_run_refusal(std::string_view blocker) {
  return "定时运行未执行：" + std::string(blocker) + "。该环节需要人在场，请改用手动运行或去掉它。";
}

std::string schedule_ineligible_reason(std::string_view blocker) {
  return std::string(blocker) + "。定时运行必须能在无人介入下跑完。";
}

}  // namespace velkor::workflow
