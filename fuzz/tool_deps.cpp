// The tool dependency declarations (tool_deps.toml in the configuration folder), as every agent's
// registry reads them when it is made: whatever the file holds, loading never fails, a declared list reaches
// only a tool registered under the name it forms, and each tool answers its missing dependencies from the
// list it was given.

#include <set>
#include <string>

#include "fuzz_check.hpp"
#include "temp_folder.hpp"
#include "tools/registry.hpp"

namespace {

velkor::tools::ToolDef tool_deps_fuzz_tool(std::string name) {
  return velkor::tools::ToolDef{.name = std::move(name),
                                .description = "t",
                                .parameters = velkor::Json{{"type", "object"}},
                                .category = velkor::ToolCategory::General,
                                .handler = nullptr,
                                .depends = {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const auto path = fuzz::input_file("tool_deps.toml", data, size);
  auto services = tools::ToolServices::in_memory();
  services.tool_deps_path = path;
  tools::ToolRegistry registry(std::make_shared<const tools::ToolServices>(std::move(services)));
  // A name of each form the declarations meet: one underscore, two, none, and a "::" name.
  const std::vector<std::string> names = {"web_extract", "system_env_get", "Read", "leader::memory_update"};
  for (const auto& name : names) registry.register_tool(tool_deps_fuzz_tool(name));
  registry.load_depends_from_file();

  for (const auto& name : names) {
    const tools::ToolDef* def = registry.get(name);
    FUZZ_CHECK(def != nullptr, "a registered tool is lost");
    if (name == "Read" || name == "leader::memory_update") {
      FUZZ_CHECK(def->depends.empty(), "a list reached a tool whose name no table and key form");
    }
    FUZZ_CHECK(registry.check_dependencies(name, {}) == def->depends, "missing dependencies differ from the list");
    const std::set<std::string> called(def->depends.begin(), def->depends.end());
    FUZZ_CHECK(registry.check_dependencies(name, called).empty(), "a called dependency is still missing");
  }
  FUZZ_CHECK(registry.check_dependencies("not_registered", {}).empty(), "an unknown tool has dependencies");
  return 0;
}
