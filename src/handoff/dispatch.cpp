#include "handoff/dispatch.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "core/texts.hpp"
#include "desktop/linux_window.hpp"
#include "handoff/boards.hpp"
#include "handoff/contract.hpp"
#include "handoff/registry.hpp"
#include "handoff/status.hpp"
#include "text/unicode.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::handoff {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> nonempty_text(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A non-negative JSON integer, or decimal text (one leading plus allowed), as a process id; else nothing.
std::optional<std::int32_t> pid_of(const Json& request) {
  auto it = request.find("pid");
  if (it == request.end()) return std::nullopt;
  std::uint64_t v = 0;
  if (it->is_number_unsigned()) {
    v = it->get<std::uint64_t>();
  } else if (it->is_string()) {
    std::string_view text = text::trim(it->get_ref<const std::string&>());
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // No process id is that large: such a value names no process.
  if (v > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

bool project_name_ok(std::string_view project) {
  return std::all_of(project.begin(), project.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
}

Json window_of(const StepVariables& variables) {
  Json window = Json::object();
  for (const char* key : {"pid", "hwnd", "title"}) {
    auto it = variables.find(key);
    window[key] = it == variables.end() ? Json(nullptr) : Json(it->second);
  }
  return window;
}

std::string step_hint(std::size_t number, std::string_view tool, std::string_view brief_path) {
  return fmt::format(
      "上板已完成（brief 已落盘，勿重新上板）；投递序列在第 {} 步「{}」后中断，序列未被取消——已执行步骤不可回滚，后续步骤是否仍在后台执行未知。\n"
      "接管 SOP（skill §5 失败回退第 6 条）：① Read status.json 确认上板态；② process_list/windows_list 核对进程与窗口实况，截图确认指令是否已进入终端；"
      "③ 已进入 → 勿重投（两条序列会交错敲键、任务被外部 Agent 执行两遍）；确认未进入 → 才 desktop_window_activate + desktop_input 补输单行指令"
      "「Read {} and execute it.」补完投递；④ 进程已死或从未启动 → 重走 §2 启动 SOP。全程以文件与实况为准，禁止凭本返回文本猜根因。",
      number, tool, brief_path);
}

}  // namespace

std::expected<Json, std::string> desktop_windows() {
  auto listed = desktop::windows_list();
  if (!listed) return std::unexpected(listed.error().to_string());
  if (!listed->is_object() || !listed->contains("result") || !(*listed)["result"].is_array()) {
    return std::unexpected(std::string("the window listing has no result list"));
  }
  return (*listed)["result"];
}

std::shared_ptr<std::mutex> DispatchLocks::of(const std::string& agent) {
  std::lock_guard lock(mutex_);
  auto& slot = locks_[agent];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::expected<std::string, std::string> dispatch_brief(const DispatchHost& host, const Json& request,
                                                       const std::optional<std::string>& owner) {
  const Json args = request.is_object() ? request : Json::object();
  const auto agent = nonempty_text(args, "agent");
  if (!agent) return std::unexpected(render(TextCode::HandoffAgentRequired));
  const auto task_id = nonempty_text(args, "task_id");
  if (!task_id) return std::unexpected(render(TextCode::HandoffTaskIdRequired));
  auto brief_it = args.find("brief");
  if (brief_it == args.end() || !brief_it->is_string()) return std::unexpected(render(TextCode::HandoffBriefRequired));
  const std::string brief = brief_it->get<std::string>();
  const auto message = nonempty_text(args, "message");
  const auto pid = pid_of(args);
  if (auto refused = validate_agent(*agent)) return std::unexpected(*refused);
  if (auto refused = validate_task_id(*task_id)) return std::unexpected(*refused);

  const HandoffPlaces& places = *host.places;
  const fs::path root = handoff_root(places);
  const fs::path dir = root / *agent;
  const std::string brief_path = path_text(dir / "briefs" / (*task_id + "-brief.md"));
  const std::string board_text = brief + "\n\n---\n" + build_contract(places, *agent, *task_id, dir) + "\n";
  const auto fail_dispatch = [&](std::string why) -> std::expected<std::string, std::string> {
    mark_agent_error_at(root, *agent, *task_id, why);
    return std::unexpected(std::move(why));
  };
  const auto hud = [&](std::string text, std::string phase) {
    if (host.hud) host.hud(std::move(text), std::move(phase));
  };

  std::optional<std::string> workspace;
  if (auto ws = nonempty_text(args, "workspace")) {
    if (std::string trimmed_ws = trimmed(*ws); !trimmed_ws.empty()) workspace = std::move(trimmed_ws);
  }
  if (workspace) {
    std::error_code ec;
    if (!fs::is_directory(*workspace, ec)) return fail_dispatch(render(TextCode::HandoffWorkspaceMissing, {*workspace}));
  }
  auto config = agent_config(places, *agent);
  if (!config) return fail_dispatch(render(TextCode::HandoffAgentConfigUnread, {*agent, config.error()}));
  if (!*config) return fail_dispatch(render(TextCode::HandoffAgentNotRegistered, {*agent}));
  const Json& agent_view = **config;
  const std::string note = trimmed(agent_view.value("note", std::string()));

  {
    // The in-flight check and the board write under one lock of this agent's.
    const auto lock_of_agent = host.locks ? host.locks->of(*agent) : std::make_shared<std::mutex>();
    std::lock_guard lock(*lock_of_agent);
    if (auto refused = in_flight_block_reason(read_status_at(root, *agent), *task_id)) {
      VLOG_WARN("[ext_agent] {}::{} 被在途闸拒绝", *agent, *task_id);
      return std::unexpected(*refused);
    }
    std::optional<std::string_view> ws;
    if (workspace) ws = *workspace;
    if (auto boarded = ensure_handoff_at(places, *agent, *task_id, board_text, ws); !boarded) {
      return fail_dispatch(render(TextCode::HandoffBoardFailed, {boarded.error()}));
    }
  }
  if (auto project = nonempty_text(args, "project")) {
    if (!project_name_ok(*project)) return fail_dispatch(render(TextCode::HandoffProjectInvalid));
    std::error_code ec;
    create_data_dirs(dir / "projects" / *project, ec);
    if (ec) return fail_dispatch(render(TextCode::HandoffProjectDirNotMade, {ec.message()}));
  }
  hud(render(TextCode::HandoffBoarding, {*agent, *task_id}), "running");

  auto client = host.client ? host.client() : std::nullopt;
  if (!client) return fail_dispatch(render(TextCode::HandoffNoDesktop));
  auto captured = capture_process(pid, *agent, agent_view, host.list_windows, host.parents);
  if (!captured) return fail_dispatch(render(TextCode::HandoffCaptureFailed, {captured.error()}));

  StepVariables variables = std::move(*captured);
  variables["task_id"] = *task_id;
  variables["brief_path"] = brief_path;
  std::string instruction = message.value_or("Read " + brief_path + " and execute it exactly as written.");
  for (const auto& [key, value] : variables) {
    const std::string placeholder = "{" + key + "}";
    for (std::size_t at = instruction.find(placeholder); at != std::string::npos; at = instruction.find(placeholder, at + value.size())) {
      instruction.replace(at, placeholder.size(), value);
    }
  }
  variables["message"] = instruction;

  const Json steps = agent_view.contains("dispatch_steps") && agent_view["dispatch_steps"].is_array() ? agent_view["dispatch_steps"]
                                                                                                      : Json::array();
  const std::shared_ptr<const tools::ToolRegistry> registry = host.tools ? host.tools() : nullptr;
  const StepHost step_host{.client = &*client,
                           .registry = registry.get(),
                           .progress = [&](std::string text) { hud(std::move(text), "running"); },
                           .clock = host.clock,
                           .owner = owner};
  auto ran = run_steps(steps, variables, step_host);
  if (!ran) {
    const std::size_t number = ran.error().index + 1;
    const std::string why =
        render(TextCode::HandoffDeliveryFailed, {fmt::to_string(number), ran.error().tool, ran.error().message});
    mark_agent_error_at(root, *agent, *task_id, why);
    hud(fmt::format("agent_dispatch {}::{} {}", *agent, *task_id, why), "error");
    Json out = Json::object();
    out["ok"] = false;
    out["submitted"] = true;
    out["brief_path"] = brief_path;
    out["error"] = render(TextCode::HandoffStepToolFailed, {fmt::to_string(number), ran.error().tool, ran.error().message});
    out["failed_step"] = Json{{"index", ran.error().index}, {"tool", ran.error().tool}};
    out["hint"] = step_hint(number, ran.error().tool, brief_path);
    out["note"] = note;
    return dump_compact(out);
  }
  VLOG_INFO("[ext_agent] {}::{} dispatch_steps 完成 {} 步", *agent, *task_id, *ran);
  hud(render(TextCode::HandoffDelivered, {*agent, *task_id, fmt::to_string(*ran)}), "done");
  Json out = Json::object();
  out["ok"] = true;
  out["submitted"] = true;
  out["brief_path"] = brief_path;
  out["workspace"] = workspace ? Json(*workspace) : Json(nullptr);
  out["window"] = window_of(variables);
  out["steps_executed"] = *ran;
  Json names = Json::array();
  for (const auto& step : steps) {
    names.push_back(step.is_object() && step.contains("tool") && step["tool"].is_string() ? step["tool"] : Json(std::string(kMissingTool)));
  }
  out["steps"] = std::move(names);
  out["note"] = note;
  return dump_compact(out);
}

}  // namespace velkor::handoff
