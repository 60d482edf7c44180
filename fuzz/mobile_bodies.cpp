// The JSON bodies the phone posts to its routes, read into each route's record before the token is looked
// at. The input's first byte picks the route, the rest is the body.

#include <array>
#include <string_view>

#include "fuzz_check.hpp"
#include "mobile/http.hpp"
#include "app/phone_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::string_view, 14> kRoutes = {
      "/message",       "/resume",          "/terminate",      "/switch-mode",     "/session/switch",
      "/confirm",       "/user-input",      "/user-input-reject", "/workflow-pause", "/workflow-resume",
      "/workflow-stop", "/switch-model",    "/rating",         "/message"};
  if (size == 0) return 0;
  velkor::mobile::Request r;
  r.method = "POST";
  r.path = std::string(kRoutes[data[0] % kRoutes.size()]);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::string(velkor::fuzz::as_text(data + 1, size - 1));
  if (auto refusal = velkor::app::phone_body_refusal(r.path, r)) {
    const int s = refusal->status;
    FUZZ_CHECK(s == 400 || s == 413 || s == 415 || s == 422, "a body reader answered outside its statuses");
    FUZZ_CHECK(!refusal->body.empty(), "a body reader refused without a reason");
  }
  return 0;
}
