// The base set every profile starts with. The handlers of these tools belong to the file, shell, web,
// memory, skill, knowledge and media areas; until an area provides a handler its tools answer the pending
// text.

#include <array>

#include "tools/builtin/registrations.hpp"
#include "tools/builtin/video_tool.hpp"

namespace velkor::tools {
namespace {

// One row of a registration table. The name has to match an embedded spec exactly, because
// defined_tool looks up the description, parameters and declaration by it.
struct BaseTool {
  std::string_view name;
  ToolCategory category;
  ToolHandler handler;
};

// The category is chosen per row, not by name prefix: system_shell is kSystem, while system_info,
// system_env_get and system_sleep are kOpen.
constexpr ToolCategory kFile = ToolCategory::FileAccess;
constexpr ToolCategory kWeb = ToolCategory::WebSearch;
constexpr ToolCategory kSystem = ToolCategory::SystemAutomation;
constexpr ToolCategory kOpen = ToolCategory::General;

// A name without a spec is still registered: defined_tool logs an error and gives it the pending
// text and an empty object schema, but keeps the row's handler.
void add(ToolRegistry& registry, std::initializer_list<BaseTool> tools) {
  for (const BaseTool& tool : tools) registry.register_tool(defined_tool(tool.name, tool.category, tool.handler));
}

}  // namespace

// Registers in the order written. The three tables and the two single routines give 18 + 1 + 4 + 1
// + 8 = 32 tools, the count registrations.hpp states, so a new row changes that comment too.
void register_base_tools(ToolRegistry& registry) {
  add(registry, {
                    {"Read", kFile, pending_handler},
                    {"Write", kFile, pending_handler},
                    {"Edit", kFile, pending_handler},
                    {"Delete", kFile, pending_handler},
                    {"Rename", kFile, pending_handler},
                    {"Copy", kFile, pending_handler},
                    {"CreateDir", kFile, pending_handler},
                    {"RemoveDir", kFile, pending_handler},
                    {"ListDir", kFile, pending_handler},
                    {"FilesInfo", kFile, pending_handler},
                    {"Append", kFile, pending_handler},
                    {"system_info", kOpen, pending_handler},
                    {"Diff", kFile, pending_handler},
                    {"system_env_get", kOpen, pending_handler},
                    {"Glob", kFile, pending_handler},
                    {"Grep", kFile, pending_handler},
                    {"system_shell", kSystem, pending_handler},
                    {"system_sleep", kOpen, pending_handler},
                });
  register_search_timeline(registry);
  add(registry, {
                    {"memory_recent", kOpen, pending_handler},
                    {"memory_session_context", kOpen, pending_handler},
                    {"web_search", kWeb, pending_handler},
                    {"web_extract", kWeb, pending_handler},
                });
  // Kept out of the tables because this tool has no spec entry: through defined_tool it would log
  // an error and lose its 120-second time-out, its outside-content mark and its HttpRequest guard.
  register_http_request(registry);
  add(registry, {
                    {"video_subtitle_extract", kWeb, video::video_subtitle_handler},
                    {"image_generate", kWeb, pending_handler},
                    {"video_generate", kWeb, pending_handler},
                    {"process_list", kSystem, pending_handler},
                    {"process_kill", kSystem, pending_handler},
                    {"skill_query", kOpen, pending_handler},
                    {"skill_read", kOpen, pending_handler},
                    {"knowledge_search", kOpen, pending_handler},
                });
}

}  // namespace velkor::tools
