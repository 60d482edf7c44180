#pragma once
// The long fixed texts of the system prompts: the files in prompts/, compiled in and named in
// prompts_texts.cpp.

#include <string_view>

namespace velkor::agent::prompt::texts {

extern const std::string_view kConstitutionCore;
extern const std::string_view kRuntimeLoop;
extern const std::string_view kL2Leader;
extern const std::string_view kVisionUnavailable;
extern const std::string_view kMcpUnreadable;
extern const std::string_view kMcpNoServers;
extern const std::string_view kGoalProjectAnalysis;
extern const std::string_view kGoalCodeGeneration;
extern const std::string_view kGoalDebugDiagnose;
extern const std::string_view kGoalFileOperation;
extern const std::string_view kGoalResearchQuery;
extern const std::string_view kGoalScriptingExec;
extern const std::string_view kWorkagentConstitution;
extern const std::string_view kMacosPermissionLine;
extern const std::string_view kBuiltinToolsNote;
extern const std::string_view kSkillRouting;

}  // namespace velkor::agent::prompt::texts
