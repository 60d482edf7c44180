/*
 * Builds two registration callbacks, one for the web tools and one for the skill tools, which a
 * caller runs against a registry to fill it. The service objects are made once per call and held
 * by shared pointers inside the callbacks, so registries filled from one returned list work over
 * the same objects. Neither callback looks at the profile it is given.
 */
#include "src/tool_areas.hpp"

#include <memory>

#include "skill/registry.hpp"
#include "skill/tools.hpp"
#include "src/services.hpp"
#include "tools/builtin/registrations.hpp"
#include "web_tools/http_request.hpp"
#include "web_tools/web_extract.hpp"
#include "web_tools/web_search.hpp"

namespace velkor::shell {

std::vector<AreaTools> application_tool_areas(const Services&) {
  std::vector<AreaTools> areas;
  // The web tools are base tools of every profile; one set of services serves all registries.
  auto http = std::make_shared<const web::HttpRequestServices>(web::default_http_request_services());
  auto extract = std::make_shared<const web::ExtractServices>(web::default_extract_services());
  // Search is built over the fetch member of the extract services, so extract has to be made
  // first.
  auto search = std::make_shared<const web::WebSearchServices>(web::default_web_search_services(extract->fetch));
  areas.emplace_back([http, extract, search](tools::ToolRegistry& registry, ToolProfile) {
    web::register_web_search_tool(registry, search);
    web::register_web_extract_tool(registry, extract);
    web::register_http_request_tool(registry, *http);
  });
  // The skill tools over the skill folders, read at each call.
  auto skills = std::make_shared<const skill::SkillRegistry>();
  areas.emplace_back([skills](tools::ToolRegistry& registry, ToolProfile) {
    // Each handler holds its own reference to the skill registry, which therefore outlives the
    // list of areas.
    registry.register_tool(tools::defined_tool(
        "skill_query", ToolCategory::General,
        [skills](const Json& arguments, const tools::ToolCtx&) -> tools::ToolOutcome {
          return skill::skill_query_tool(*skills, arguments);
        }));
    registry.register_tool(tools::defined_tool(
        "skill_read", ToolCategory::General,
        [skills](const Json& arguments, const tools::ToolCtx&) -> tools::ToolOutcome {
          return skill::skill_read_tool(*skills, arguments);
        }));
  });
  return areas;
}

}  // namespace velkor::shell
