#pragma once
// The tool sets the application's profiles give its agents, built here from the same registration
// routines, for tests of this library that need a realistic registry (the profiles themselves are
// tested with the application).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"

namespace velkor::tools::tool_sets {

// The base tools every profile registers, in registration order.
inline const std::vector<std::string> kBaseToolNames = {
    "Read",           "Write",          "Edit",           "Delete",           "Rename",
    "Copy",           "CreateDir",      "RemoveDir",      "ListDir",          "FilesInfo",
    "Append",         "system_info",    "Diff",           "system_env_get",   "Glob",
    "Grep",           "system_shell",   "system_sleep",   "memory_search",    "memory_recent",
    "memory_session_context", "web_search", "web_extract", "http_request",    "video_subtitle_extract",
    "image_generate", "video_generate", "process_list",   "process_kill",     "skill_query",
    "skill_read",     "knowledge_search",
};

// The execution sub-agent's tools grouped as its prompt lists them.
inline constexpr std::string_view kExecPromptToolList =
    "**文件**\n"
    "Append, Copy, CreateDir, Delete, Diff, Edit, FilesInfo, Glob, Grep, ListDir, Read, RemoveDir, Rename, Write\n"
    "\n"
    "**系统**\n"
    "process_kill, process_list, system_env_get, system_info, system_shell, system_sleep\n"
    "\n"
    "**搜索**\n"
    "http_request, web_extract, web_search\n"
    "\n"
    "**记忆**\n"
    "memory_recent, memory_search, memory_session_context\n"
    "\n"
    "**技能**\n"
    "knowledge_search, skill_query, skill_read\n"
    "\n"
    "**生成**\n"
    "image_generate, video_generate, video_subtitle_extract";

// The execution sub-agent's: the base tools, desktop switch off, declarations loaded.
inline ToolRegistry exec_set(std::shared_ptr<const ToolServices> services = nullptr) {
  ToolRegistry registry(std::move(services));
  register_base_tools(registry);
  registry.set_automation_tools_enabled(false);
  registry.load_depends_from_file();
  return registry;
}

// The leader's: base, request_user_input, the leader-only set, workflow_run and workflow_validate.
inline ToolRegistry leader_set(std::shared_ptr<const ToolServices> services = nullptr) {
  ToolRegistry registry(std::move(services));
  register_base_tools(registry);
  register_request_user_input(registry);
  register_leader_only_tools(registry);
  register_workflow_run(registry);
  register_workflow_validate(registry);
  registry.load_depends_from_file();
  return registry;
}

}  // namespace velkor::tools::tool_sets
