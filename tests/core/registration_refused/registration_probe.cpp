// Registrations the compiler refuses: each case, switched on by its macro, registers a command against its
// declaration, and the build of that case must fail at the registration with the reason's name. Without a
// case the file compiles, so a refusal comes from the case and not from the rest of the file.

#include <optional>
#include <string>

#include "core/command_registry.hpp"

namespace velkor::probe {

struct WfRunArgs {
  std::string id;
  std::optional<bool> fresh;
  std::optional<Json> inputs;
  static constexpr auto kArgs = std::tuple{command_arg("id", &WfRunArgs::id), command_arg("fresh", &WfRunArgs::fresh),
                                           command_arg("inputs", &WfRunArgs::inputs)};
};
struct LayoutSaveArgs {
  std::string id;
  Json layout;
  static constexpr auto kArgs =
      std::tuple{command_arg("id", &LayoutSaveArgs::id), command_arg("layout", &LayoutSaveArgs::layout)};
};
struct WrongOrderArgs {
  std::optional<bool> fresh;
  std::string id;
  static constexpr auto kArgs =
      std::tuple{command_arg("fresh", &WrongOrderArgs::fresh), command_arg("id", &WrongOrderArgs::id)};
};

void register_probe(CommandRegistry& registry, [[maybe_unused]] const std::string& runtime_name) {
  const auto ok = [](auto) {};
  registry.add_typed<LayoutSaveArgs>("wf_layout_save", ok);
  registry.add("splash_bootstrap_status", [](const Json&) -> CommandResult { return Json::object(); });
  registry.add_typed<NoArgs>("get_language", [](NoArgs) -> std::expected<std::string, std::string> { return "zh"; });
#if defined(PROBE_UNDECLARED)
  registry.add_typed<WfRunArgs>("wf_run_twice", ok);
#elif defined(PROBE_WINDOW)
  registry.add_typed<NoArgs>("window_close", ok);
#elif defined(PROBE_ARGUMENTS)
  registry.add_typed<WrongOrderArgs>("wf_delete", ok);
#elif defined(PROBE_UNTYPED)
  registry.add("wf_layout_get", [](const Json&) -> CommandResult { return Json(nullptr); });
#elif defined(PROBE_RUNTIME_NAME)
  registry.add_typed<NoArgs>(runtime_name.c_str(), ok);
#elif defined(PROBE_ANSWER)
  registry.add_typed<NoArgs>("is_busy", [](NoArgs) { return std::string("yes"); });
#elif defined(PROBE_BUILT_AS_NOT_BUILT)
  registry.add_typed<WfRunArgs>(DeclaredCommand<WfRunArgs>::not_built_yet("wf_run"), ok);
#elif defined(PROBE_BY_HAND)
  registry.add_typed<NoArgs>("is_busy", [](NoArgs) { return Json(true); });
#endif
}

}  // namespace velkor::probe
