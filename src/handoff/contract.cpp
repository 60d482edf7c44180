#include "handoff/contract.hpp"

#include <fmt/format.h>

#include "handoff/doorbell.hpp"

namespace velkor::handoff {

std::string build_contract(const HandoffPlaces& places, std::string_view agent, std::string_view task_id,
                           const std::filesystem::path& agent_dir) {
  const agent::DoorbellInfo doorbell = places.doorbell ? places.doorbell() : agent::DoorbellInfo{};
  const std::string endpoint = fmt::format("http://127.0.0.1:{}/handoff", doorbell.port);
  const std::string event_id = fmt::format("{}::{}", agent, task_id);
  const std::string projects = path_text(agent_dir / "projects");
  const std::string report = path_text(agent_dir / "briefs" / (std::string(task_id) + "-report.md"));
  const std::string exe = places.executable ? fmt::format("\"{}\" task", path_text(*places.executable))
                                            : std::string("\"velkor\" task");
  std::string out;
  const auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line("外部 Agent 交接契约（handoff contract）");
  line(std::string(20, '='));
  line(fmt::format("agent: {}", agent));
  line(fmt::format("task_id: {}", task_id));
  line(fmt::format("门铃端点 doorbell endpoint (回调 webhook): {}", endpoint));
  const std::string token = places.agent_token ? places.agent_token(agent) : doorbell.token;
  line(doorbell.bound ? fmt::format("令牌 token: {}", token) : std::string("令牌 token: 门铃不可用（见 [4] 降级说明）"));
  line("");
  line("[2] 上报命令（上报 CLI 即桌面主程序自带的 task 子命令，无需另装任何工具；命令含绝对路径可整行复制执行；");
  line("     事件 id 已拼好必须原样使用，门铃按其前缀归组更新状态栏）:");
  // The token travels in the environment of the command, which other users cannot read, not among its
  // arguments, which every process list shows.
  const std::string run = "VELKOR_HANDOFF_TOKEN=<令牌见上> " + exe;
  // The report command goes to the usual port unless told otherwise: when the doorbell had to take another
  // port (the usual one was taken), the lines name it, so that they still work as they are copied.
  const std::string id = doorbell.bound && doorbell.port != kDoorbellPort
                             ? fmt::format("{} --endpoint {}", event_id, endpoint)
                             : event_id;
  line(fmt::format("  progress: {} progress --id {} --summary \"开工确认：<一句话要点>\"", run, id));
  line(fmt::format("  done:     {} done --id {} --summary \"任务完成\" --report \"{}\"", run, id, report));
  line(fmt::format("  blocked:  {} blocked --id {} --reason \"等待确认\"", run, id));
  line("");
  line("[3] 工作区路径（均为绝对路径）:");
  line(fmt::format("  产物落盘 artifacts: {}", projects));
  line(fmt::format("  报告文件 report: {}（写在 projects/ 内亦可，report_path 指向实际文件即可）", report));
  line("");
  line("[4] 上报纪律:");
  line("  - 开工即发一次 progress（summary 一句话说明已理解的任务要点）；");
  line("  - 预计超过 5 分钟的任务，每完成一个阶段续报一次 progress；");
  line("  - 完成才发 done、受阻立即发 blocked，禁止长时间静默空转。");
  line("");
  line("[5] 红线:");
  line(fmt::format("  - 上报只用本契约给出的 CLI（{}）——该命令即桌面主程序的 task 子命令，不会拉起桌面窗口；禁止裸跑桌面主程序（无 task "
                   "子命令会拉起新桌面实例），也禁止自行搜索或启动其它 Velkor 可执行文件。",
                   exe));
  line("  - 禁止擅自改动目标仓库的 git 历史（commit / push / tag / reset / checkout / switch / rebase / stash）：改动留在工作区，由 "
       "Leader 审核后统一提交。仅当本 brief 显式授权提交、并写明目标分支时才可执行。");
  if (!doorbell.bound) line("[4a] 降级说明: 门铃不可用时，将结果写入 report 文件并在回复末尾输出 handoff 标记，待 Leader 提取。");
  return out;
}

}  // namespace velkor::handoff
