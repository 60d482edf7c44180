/*
 * Connects the tool registry to the pixel and window executor and to the semantic desktop entry.
 * Schemas and declarations come from the two definition sets, and a declaration also says when a
 * call needs the desktop lease. Execution, capture invalidation and the working client all choose
 * their client through one helper, so they act on the same remembered captures. The factory at the
 * end assembles the fallback client and the environment of the looking tools.
 */
#include "desktop_tools/family.hpp"

#include "desktop_tools/definitions.hpp"
#include "desktop_tools/executor.hpp"
#include "perception/yolo_detector.hpp"
#include "semantic_desktop/definitions.hpp"
#include "semantic_desktop/entry.hpp"
#include "utils/blocking_pool.hpp"

namespace velkor::desktop_tools {

DesktopExecutorFamily::DesktopExecutorFamily(desktop::DesktopClient fallback, LookingEnvironment looking)
    : fallback_(std::move(fallback)), looking_(std::move(looking)) {}

std::vector<ToolDefinition> DesktopExecutorFamily::semantic_schemas(bool enhanced_mode) const {
  return semantic_desktop::semantic_desktop_tool_schemas(enhanced_mode);
}

std::vector<ToolDefinition> DesktopExecutorFamily::desktop_schemas() const { return desktop_tool_schemas(); }

void DesktopExecutorFamily::complete_offer(std::vector<ToolDefinition>& list) const {
  semantic_desktop::add_semantic_verification(list);
}

std::optional<tools::FamilyToolDeclaration> DesktopExecutorFamily::declaration(std::string_view name) const {
  // Offered or not, the semantic names run through the semantic entry: without a UI-tree backend it
  // answers that the platform has none (a saved semantic step, a guessed call), under the desktop lease.
  if (auto semantic = semantic_desktop::semantic_declaration(name)) return semantic;
  // Checked after the semantic names, so a name in both sets would be declared as semantic. A name
  // in neither gives nullopt.
  if (!defines_desktop_tool(name)) return std::nullopt;
  tools::FamilyToolDeclaration declared;
  declared.family = tools::ToolFamily::Desktop;
  // The captures the targeted pointer and the UI-tree tools work on are made under the lease, so no other
  // run replaces them halfway through a run's own use of them.
  if (name == "desktop_screenshot" || name == "desktop_perceive" || name == "desktop_window_screenshot") {
    // Needed for every call, whatever its arguments, because each of these replaces remembered
    // captures.
    declared.lease = tools::LeaseNeed::desktop();
  } else if (name == "desktop_mouse") {
    // A click that carries "capture_id" or "element_id" asks for the lease; one given by bare
    // screen coordinates depends on no capture and does not.
    declared.lease = tools::LeaseNeed::desktop_when_targeted({"capture_id", "element_id"});
  } else if (name == "desktop_mouse_drag") {
    // Either end of a drag may name captured state, so the members of both ends are listed.
    declared.lease = tools::LeaseNeed::desktop_when_targeted(
        {"start_capture_id", "start_element_id", "end_capture_id", "end_element_id"});
  } else if (name == "desktop_input") {
    // A window given by "hwnd" uses no saved state, so a locator alone calls for the lease.
    declared.lease = tools::LeaseNeed::desktop_when_targeted({"target_locator"});
  }
  // Tools without a branch above arrive here with the lease at its default; what their entry
  // declares is added to that.
  return complete_desktop_declaration(std::move(declared), name);
}

// Takes the family from the caller and sets no lease of its own, unlike declaration. A name the
// pixel and window definitions lack goes to the semantic side without a check that it exists
// there.
tools::ToolDeclaration DesktopExecutorFamily::guessed_declaration(tools::ToolFamily family, std::string_view name) const {
  tools::ToolDeclaration base;
  base.family = family;
  if (defines_desktop_tool(name)) return complete_desktop_declaration(std::move(base), name);
  return semantic_desktop::complete_semantic_declaration(std::move(base), name);
}

tools::ToolOutcome DesktopExecutorFamily::execute_desktop_tool(const tools::ToolRegistry& registry,
                                                               const tools::DesktopClient& client, std::string_view name,
                                                               const Json& arguments, const tools::ToolRun& run) const {
  // The namespace must be written out, since the bare name would find this member function. The
  // empty braces leave the capture step at its default.
  return desktop_tools::execute_desktop_tool(registry, client_for(client), name, arguments, {}, looking_, run);
}

Status DesktopExecutorFamily::invalidate_captures(const tools::DesktopClient& client) const {
  return client_for(client).invalidate_captures();
}

// A handle without state comes back bound to the fallback's state, so later calls through it meet
// the same captures.
tools::DesktopClient DesktopExecutorFamily::working_client(const tools::DesktopClient& client) const {
  return tools::DesktopClient(client_for(client).state());
}

// Execution and invalidation must both choose here. If one of them picked a different client,
// invalidating would miss the captures that the tools go on using.
desktop::DesktopClient DesktopExecutorFamily::client_for(const tools::DesktopClient& client) const {
  return client.state() ? desktop::DesktopClient(client.state()) : fallback_;
}

tools::ToolOutcome DesktopExecutorFamily::execute_semantic_desktop_tool(const tools::ToolRegistry& registry,
                                                                        std::string_view name, const Json& arguments,
                                                                        const tools::ToolRun& run) const {
  return semantic_desktop::execute_semantic_desktop_tool(registry, name, arguments, run);
}

std::shared_ptr<const tools::DesktopToolFamily> make_desktop_family(const std::filesystem::path& dicts,
                                                                   std::shared_ptr<BlockingPool> pool,
                                                                   std::shared_ptr<const config::ConfigSource> config,
                                                                   std::shared_ptr<const llm::OpencodeSession> opencode) {
  LookingEnvironment looking;
  // A null pool is replaced at once, because perception and the searches refuse to run without
  // one.
  looking.pool = pool ? std::move(pool) : std::make_shared<BlockingPool>();
  looking.config = std::move(config);
  looking.opencode = std::move(opencode);
  return std::make_shared<const DesktopExecutorFamily>(
      desktop::DesktopClient::make(std::make_shared<perception::YoloDetector>(), dicts), std::move(looking));
}

}  // namespace velkor::desktop_tools
