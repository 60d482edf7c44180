#pragma once
// The tool registry as the agent core's tool entry sees it, bound to one run's stop token and execution
// owner, so a cancelled run stops the tool it waits on.

#include <optional>
#include <string>

#include "agent/tool_routing.hpp"
#include "llm/vision_ocr.hpp"
#include "tools/registry.hpp"

namespace velkor::runtime {

class RegistryTools final : public agent::ToolServices {
 public:
  RegistryTools(const tools::ToolRegistry& registry, tools::ToolRun run) : registry_(registry), run_(std::move(run)) {}

  agent::ToolCallOutcome execute(std::string_view name, const Json& arguments) const override {
    return registry_.execute(name, arguments, run_);
  }
  tools::ToolDeclaration declared(std::string_view name) const override { return registry_.declared(name); }
  std::uint32_t classify_vision_error_text(std::string_view error) const override {
    return static_cast<std::uint32_t>(llm::vision::classify_vision_error_text(error));
  }
  std::optional<std::string> vision_banner_message(std::uint32_t category) const override {
    if (category > static_cast<std::uint32_t>(llm::vision::VisionErrorKind::Other)) return std::nullopt;
    return llm::vision::vision_banner_message(static_cast<llm::vision::VisionErrorKind>(category));
  }

 private:
  const tools::ToolRegistry& registry_;
  tools::ToolRun run_;
};

}  // namespace velkor::runtime
