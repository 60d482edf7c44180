// What pages send the window shell: bridge messages and request paths of the app scheme. A message read
// once reads the same after writing it back; every path answers (a page, 404 or 400) without failing.

#include "fuzz_check.hpp"
#include "src/window/app_protocol.hpp"
#include "src/window/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::shell::window;
  const std::string_view text = velkor::fuzz::as_text(data, size);
  if (auto call = parse_bridge_message(text)) {
    FUZZ_CHECK(!call->command.empty() && call->args.is_object(), "a read call lacks its command or arguments");
    const velkor::Json again = {{"token", call->token}, {"cmd", call->command}, {"args", call->args}};
    auto reread = parse_bridge_message(velkor::dump_compact(again));
    FUZZ_CHECK(reread && reread->command == call->command && reread->args == call->args,
               "a call written back reads differently");
  }
  if (auto path = normalise_request_path(text)) {
    FUZZ_CHECK(!path->empty() && path->front() == '/', "a normalised path does not start with /");
    // One trailing "/" is taken off; a path ending in several keeps the others (and is simply not found).
    FUZZ_CHECK(path->size() == 1 || !path->ends_with("/") || text.substr(0, text.find_first_of("?#")).ends_with("//") ||
                   text.find('%') != std::string_view::npos,
               "a path ending in one / keeps it");
  }
  const auto response = serve_app_request(frontend_assets(), text, [] { return std::string("n"); });
  FUZZ_CHECK(response.status == 200 || response.status == 400 || response.status == 404, "an unexpected status");
  FUZZ_CHECK(response.csp.has_value() == (response.status == 200 && response.mime.starts_with("text/html")),
             "a policy header on something that is not a page");
  return 0;
}
