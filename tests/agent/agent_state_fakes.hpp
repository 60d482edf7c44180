#pragma once
// Stand-ins for the neighbours of the agent state in tests: tool registries, a model client and the
// prompt services.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_state.hpp"
#include "agent/events.hpp"
#include "agent/prompts_services.hpp"
#include "tools/definitions/tool_specs.hpp"
#include "recording_emitter.hpp"

namespace velkor::agent::testing {

inline ToolDefinition tool_def(std::string name, std::string description = "does things") {
  ToolDefinition d;
  d.function.name = std::move(name);
  d.function.description = std::move(description);
  d.function.parameters = Json{{"type", "object"}, {"properties", Json::object()}};
  return d;
}

// Declares what the tool's spec declares, when a tool of that name has one.
inline tools::ToolDef tool_entry(std::string name, ToolCategory category = ToolCategory::General) {
  const tools::ToolSpec* spec = tools::find_tool_spec(name);
  return tools::ToolDef{.name = std::move(name),
                        .description = "does things",
                        .parameters = Json{{"type", "object"}, {"properties", Json::object()}},
                        .category = category,
                        .declared = spec ? spec->declared : tools::ToolDeclaration{}};
}

// A registry of the named tools (none of them ever runs here).
inline tools::ToolRegistry registry_of(const std::vector<std::string>& names) {
  tools::ToolRegistry registry;
  for (const auto& n : names) registry.register_tool(tool_entry(n));
  return registry;
}

// A model client that only knows its names; the agent core never streams through it here.
class FakeClient final : public llm::ApiClient {
 public:
  FakeClient(std::string provider, std::string model) : provider_(std::move(provider)), model_(std::move(model)) {}
  Status call(const MessageRequest&, std::stop_token, const llm::EventCallback&) const override {
    return fail(VelkorError::llm("fake client"));
  }
  std::string_view model_name() const override { return model_; }
  ProviderKind provider_kind() const override { return ProviderKind::Custom; }
  std::string_view provider_name() const override { return provider_; }

 private:
  std::string provider_;
  std::string model_;
};

using velkor::testing::RecordingEmitter;

}  // namespace velkor::agent::testing
