// The long fixed prompt texts, byte for byte as the model receives them, are the files in prompts/,
// compiled in at build time. Kept apart from the code that assembles the prompts so that a wording change
// touches nothing else; golden tests pin the result.
#include "agent/prompts_texts.hpp"

#include "agent/prompt_files.hpp"

namespace velkor::agent::prompt::texts {
namespace {
constexpr const EmbeddedFiles& kFiles = files::kEmbeddedFiles;
}  // namespace

// Shared by the leader's L0 and the execution agent: priorities, evidence, hard limits, delivery.
constinit const std::string_view kConstitutionCore = kFiles.at("constitution_core.md");

// Shared by the leader's L0 and the execution agent: the work loop and what done means.
constinit const std::string_view kRuntimeLoop = kFiles.at("runtime_loop.md");

// The leader's role layer.
constinit const std::string_view kL2Leader = kFiles.at("l2_leader.md");

// Environment section: neither the main model nor a configured model can see images.
constinit const std::string_view kVisionUnavailable = kFiles.at("vision_unavailable.md");

// MCP section when the server lists cannot be read.
constinit const std::string_view kMcpUnreadable = kFiles.at("mcp_unreadable.md");

// MCP section when no server is configured.
constinit const std::string_view kMcpNoServers = kFiles.at("mcp_no_servers.md");

// Goal-type templates of the execution agent.
constinit const std::string_view kGoalProjectAnalysis = kFiles.at("goal_project_analysis.md");
constinit const std::string_view kGoalCodeGeneration = kFiles.at("goal_code_generation.md");
constinit const std::string_view kGoalDebugDiagnose = kFiles.at("goal_debug_diagnose.md");
constinit const std::string_view kGoalFileOperation = kFiles.at("goal_file_operation.md");
constinit const std::string_view kGoalResearchQuery = kFiles.at("goal_research_query.md");
constinit const std::string_view kGoalScriptingExec = kFiles.at("goal_scripting_exec.md");

// The workflow designer's constitution; {user_label}, {assistant_name} and {address_rule} are filled in.
constinit const std::string_view kWorkagentConstitution = kFiles.at("workagent_constitution.md");

// The workflow designer's desktop note: a missing accessibility permission.
constinit const std::string_view kMacosPermissionLine = kFiles.at("macos_permission_line.md");

// The workflow designer's note on the tool page's functions.
constinit const std::string_view kBuiltinToolsNote = kFiles.at("builtin_tools_note.md");

// The workflow designer's skill routing and phases.
constinit const std::string_view kSkillRouting = kFiles.at("skill_routing.md");

}  // namespace velkor::agent::prompt::texts
