#pragma once
// The handlers of this area, each over the services it was registered with.

#include "file_tools/file_tools.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::file_tools {

using tools::ToolCtx;
using tools::ToolOutcome;

ToolOutcome read_tool(const FileToolServices& services, const Json& args);
// The same with the call's service bridges, which the document readers use for PDF pages.
ToolOutcome read_tool_with(const FileToolServices& services, const Json& args, const ServiceBridges* bridges,
                           std::stop_token stop);
ToolOutcome write_tool(const FileToolServices& services, const Json& args);
ToolOutcome append_tool(const FileToolServices& services, const Json& args);
ToolOutcome edit_tool(const FileToolServices& services, const Json& args);
ToolOutcome delete_tool(const FileToolServices& services, const Json& args);
ToolOutcome rename_tool(const FileToolServices& services, const Json& args);
ToolOutcome copy_tool(const FileToolServices& services, const Json& args);
ToolOutcome create_dir_tool(const FileToolServices& services, const Json& args);
ToolOutcome remove_dir_tool(const FileToolServices& services, const Json& args);
ToolOutcome list_dir_tool(const FileToolServices& services, const Json& args);
ToolOutcome files_info_tool(const FileToolServices& services, const Json& args);
ToolOutcome glob_tool(const FileToolServices& services, const Json& args);
ToolOutcome grep_tool(const FileToolServices& services, const Json& args);
ToolOutcome diff_tool(const FileToolServices& services, const Json& args);

}  // namespace velkor::file_tools
