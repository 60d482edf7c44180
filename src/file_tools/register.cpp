#include <memory>

#include "core/tool_cache.hpp"
#include "file_tools/file_tools.hpp"
#include "file_tools/handlers.hpp"
#include "file_tools/search.hpp"
#include "file_tools/shell_tool.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"

namespace velkor::file_tools {

void register_file_tools(tools::ToolRegistry& registry, FileToolServices services) {
  // Handlers share one copy of the services; registry clones share the handlers.
  auto shared = std::make_shared<const FileToolServices>(std::move(services));
  const auto file_tool = [&](std::string_view name, ToolOutcome (*handler)(const FileToolServices&, const Json&)) {
    registry.register_tool(tools::defined_tool(
        name, ToolCategory::FileAccess,
        [shared, handler](const Json& args, const ToolCtx&) { return handler(*shared, args); }));
  };
  // Read hands the call's bridges to the document readers: PDF pages are extracted and rendered by the shell.
  registry.register_tool(tools::defined_tool("Read", ToolCategory::FileAccess, [shared](const Json& args, const ToolCtx& ctx) {
    return read_tool_with(*shared, args, ctx.bridges.get(), ctx.stop);
  }));
  file_tool("Write", write_tool);
  file_tool("Append", append_tool);
  file_tool("Edit", edit_tool);
  file_tool("Delete", delete_tool);
  file_tool("Rename", rename_tool);
  file_tool("Copy", copy_tool);
  file_tool("CreateDir", create_dir_tool);
  file_tool("RemoveDir", remove_dir_tool);
  file_tool("ListDir", list_dir_tool);
  file_tool("FilesInfo", files_info_tool);
  file_tool("Glob", glob_tool);
  file_tool("Grep", grep_tool);
  // A kept Glob or Grep result holds only while the same walk finds its folder as it was.
  if (const auto& cache = registry.services() ? registry.services()->cache : nullptr) {
    cache->lock()->digest_trees_with(search_tree_digest);
  }
  file_tool("Diff", diff_tool);
  // The shell's background runs live as long as the handler: the last registry holding it joins their readers.
  auto runs = std::make_shared<ShellRuns>(*shared);
  registry.register_tool(tools::defined_tool(
      "system_shell", ToolCategory::SystemAutomation,
      [runs](const Json& args, const ToolCtx& ctx) { return runs->run(ShellRequest::from_params(args, ctx.shown_arguments), ctx); }));
}

}  // namespace velkor::file_tools
