#include "src/tool_areas.hpp"

#include <memory>

#include "src/services.hpp"
#include "web_tools/http_request.hpp"

namespace velkor::shell {

std::vector<AreaTools> application_tool_areas(const Services&) {
  std::vector<AreaTools> areas;
  // The web tools are base tools of every profile; one set of services serves all registries.
  auto http = std::make_shared<const web::HttpRequestServices>(web::default_http_request_services());
  areas.emplace_back([http](tools::ToolRegistry& registry, ToolProfile) {
    web::register_http_request_tool(registry, *http);
  });
  return areas;
}

}  // namespace velkor::shell
