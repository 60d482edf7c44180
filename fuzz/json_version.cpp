// A DevTools endpoint's /json/version answer, and the check that its WebSocket address stays on the
// endpoint's host: any body reads as an answer or a JSON error, never a crash.

#include "browser/client.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const auto input = fuzz::as_text(data, size);
  const auto read = browser::read_json_version(input);
  if (read) {
    FUZZ_CHECK(!read->browser.empty(), "an empty product text");
    if (read->ws_url) {
      // The address must never be taken as on the endpoint's host unless it names it.
      if (browser::same_endpoint_host("http://203.0.113.1:9222", *read->ws_url)) {
        FUZZ_CHECK(read->ws_url->find("203.0.113.1") != std::string::npos, "another host taken as the endpoint's");
      }
    }
  }
  (void)browser::same_endpoint_host(input, input);
  return 0;
}
