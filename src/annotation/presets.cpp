/*
 * Builds the built-in notes that the store writes when there is no annotations file and serves
 * when the file's text does not parse.
 */
#include "annotation/presets.hpp"

namespace velkor::annotation {

std::vector<Annotation> get_builtins(const Clock& clock) {
  // The true marks it as built-in, which makes AnnotationStore::remove refuse it.
  Annotation external = Annotation::create(
      "外部 Agent 平台",
      "外部 Agent ≠ task_dispatch。用 desktop_input（终端类）或 browser（Web 类）交互。外部 Agent 无 Checker，"
      "Leader 自行验证产出。交互协议、窗口识别、并行调度、失败回退详见 skill: agent-orchestration。",
      {}, {"external-agent", "protocol"}, "system", true, 100, clock);
  external.keywords = {"Claude", "Codex",    "Copilot",     "Cursor",   "Gemini",    "Hermes",
                       "OpenClaw", "OpenCode", "vibe coding", "Windsurf", "WorkBuddy", "ZCode"};
  return {std::move(external)};
}

}  // namespace velkor::annotation
