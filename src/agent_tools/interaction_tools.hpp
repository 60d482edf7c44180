#pragma once
// Tools that hand a decision to the user and answer at once with "action_id=<id>": tenet_add files a
// tenet proposal for approval, request_user_input files a request for input that the agent loop then waits
// on; and the annotation tools (annotation_add, annotation_remove, annotation_search).

#include <functional>
#include <memory>
#include <string>

#include "annotation/store.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::store {
class Database;
}

namespace velkor::agent_tools {

inline constexpr std::size_t kTenetTitleMaxChars = 20;
inline constexpr std::size_t kTenetContentMaxChars = 200;
inline constexpr std::size_t kAnnotationKeywordMaxChars = 50;
inline constexpr std::size_t kAnnotationDescriptionMaxChars = 400;
// The tag every annotation the model adds carries, so the user can tell them from their own.
inline constexpr std::string_view kModelAuthoredTag = "model-authored";

struct InteractionServices {
  // The project_dir preference; the active project's directory binds project-scoped tenets.
  std::function<std::string()> project_dir;
  std::function<annotation::AnnotationStore()> annotations;
  // Looked up for the memory entries annotations link to; null: the links are shown without their summary.
  std::shared_ptr<store::Database> database;
};

tools::ToolOutcome tenet_add(const InteractionServices& services, const Json& arguments, const tools::ToolCtx& ctx);
tools::ToolOutcome request_user_input(const Json& arguments, const tools::ToolCtx& ctx);
tools::ToolOutcome annotation_add(const InteractionServices& services, const Json& arguments);
tools::ToolOutcome annotation_remove(const InteractionServices& services, const Json& arguments);
tools::ToolOutcome annotation_search(const InteractionServices& services, const Json& arguments);


}  // namespace velkor::agent_tools
