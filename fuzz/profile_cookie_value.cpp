// A sealed value of the user's cookie store: any bytes either do not open or open to a value no longer than
// what was sealed, with or without the host digest.

#include "browser_tools/cookie_import.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view sealed = fuzz::as_text(data, size);
  for (const bool digest : {false, true}) {
    const auto value = browser_tools::open_sealed_value(sealed, "peanuts", digest);
    FUZZ_CHECK(!value || value->size() + 3 <= sealed.size(), "a value longer than its sealed form");
  }
  (void)browser_tools::host_in_domain(sealed, sealed.substr(0, sealed.size() / 2));
  return 0;
}
