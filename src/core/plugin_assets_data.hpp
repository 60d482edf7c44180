#pragma once
// Contents of the built-in plugin assets, each kept verbatim as a raw string in the plugin_assets_*.cpp
// file of its family, so a text reads and diffs like the file it becomes. The table of paths is in
// plugin_assets.cpp.

#include <string_view>

namespace velkor::assets {

// plugin_assets_docs.cpp
extern const std::string_view kChatAgentToolUseEventFix;
extern const std::string_view kBuildVerificationPolicy;
extern const std::string_view kEmotionGuide;
extern const std::string_view kTaskTemplates;
extern const std::string_view kMcpServersYaml;
extern const std::string_view kSkillsReadme;
extern const std::string_view kUiMapOpenCode;
extern const std::string_view kUiMapQQMusic;
extern const std::string_view kUiMapAgentPlatformVelkor;
extern const std::string_view kUiMapDesktopVelkor;

// plugin_assets_skills.cpp
extern const std::string_view kAgentOrchestrationSkill;
extern const std::string_view kAgentOrchestrationManifest;
extern const std::string_view kMcpToolsSkill;
extern const std::string_view kMcpToolsManifest;
extern const std::string_view kToolsInternalSkill;
extern const std::string_view kToolsInternalManifest;
extern const std::string_view kUiDesignSkill;
extern const std::string_view kUiDesignManifest;

// plugin_assets_workflow.cpp
extern const std::string_view kWorkflowDesignSkill;
extern const std::string_view kWorkflowDesignManifest;
extern const std::string_view kWorkflowInteractionSkill;
extern const std::string_view kWorkflowInteractionManifest;
extern const std::string_view kWorkflowRecoverySkill;
extern const std::string_view kWorkflowRecoveryManifest;

// plugin_assets_poster.cpp
extern const std::string_view kReleasePosterSkill;
extern const std::string_view kReleasePosterManifest;
extern const std::string_view kReleasePosterHorizontal;
extern const std::string_view kReleasePosterVertical;

}  // namespace velkor::assets
