// The Host header a browser (or anyone) sends the phone server, checked before any route. Nothing read
// crashes; the answer does not depend on letter case; a name that passes stops passing once another
// domain is put after it (what a rebinding page's own name looks like).

#include <string>

#include "fuzz_check.hpp"
#include "mobile/cors.hpp"
#include "utils/ascii.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkor::mobile::host_allowed;
  const std::string host(velkor::fuzz::as_text(data, size));
  const velkor::mobile::HostInputs inputs{.machine_name = "Desk-7", .relay_hosts = {"relay.example.net"}};
  const bool allowed = host_allowed(host, inputs);
  FUZZ_CHECK(host_allowed(velkor::ascii::upper(host), inputs) == allowed, "the answer depends on letter case");
  if (allowed && host.find_first_of(":[]") == std::string::npos && !host.empty() && host.back() != '.' &&
      host.find_first_of(" \t") == std::string::npos) {
    FUZZ_CHECK(!host_allowed(host + ".rebind.example", inputs), "a name under another domain passes");
  }
  return 0;
}
