#pragma once
// A model list served the way Anthropic's GET /v1/models pages it: `per_page` of the model objects (each with
// its "id") a page in "data", with "has_more", "first_id" and "last_id"; the page after a model is asked with
// the query "after_id=<id>", and an id the list does not hold is refused with the vendor's 400.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.hpp"
#include "utils/json.hpp"

namespace velkor::testing {

inline void serve_model_pages(HttpServer& server, std::string path, std::vector<Json> models,
                              std::size_t per_page = 20) {
  std::vector<std::string> ids;
  for (const auto& model : models) ids.push_back(model.at("id").get<std::string>());
  server.route("GET", std::move(path), [models = std::move(models), ids = std::move(ids), per_page](
                                           const ReceivedRequest& req, HttpResponder& out) {
    std::size_t begin = 0;
    if (const auto at = req.target.find("after_id="); at != std::string::npos) {
      const std::string after = req.target.substr(at + 9, req.target.find('&', at) - (at + 9));
      const auto found = std::ranges::find(ids, after);
      if (found == ids.end()) {
        out.respond(400, {{"Content-Type", "application/json"}},
                    R"({"type": "error", "error": {"type": "invalid_request_error", "message": "after_id not found"}})");
        return;
      }
      begin = static_cast<std::size_t>(found - ids.begin()) + 1;
    }
    const std::size_t end = std::min(ids.size(), begin + per_page);
    Json page = Json::object();
    page["data"] = Json::array();
    for (std::size_t i = begin; i < end; ++i) {
      page["data"].push_back(models[i]);
    }
    page["has_more"] = end < ids.size();
    page["first_id"] = begin < end ? Json(ids[begin]) : Json(nullptr);
    page["last_id"] = begin < end ? Json(ids[end - 1]) : Json(nullptr);
    out.respond(200, {{"Content-Type", "application/json"}}, page.dump());
  });
}

}  // namespace velkor::testing
