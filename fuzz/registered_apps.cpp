// The registered-applications file (desktop-applications.json): any bytes give the list of paths or a
// parser text, never a crash or an exception; a list holds exactly the array's strings, and a text that
// reads as a list reads so again after its list is written back.

#include "fuzz_check.hpp"
#include "semantic_desktop/registered_apps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view text = fuzz::as_text(data, size);
  const auto paths = semantic_desktop::parse_registered_paths(text);
  if (!paths) {
    FUZZ_CHECK(!paths.error().empty(), "an empty parser text");
    return 0;
  }
  const auto again = semantic_desktop::parse_registered_paths(dump_compact(Json(*paths)));
  FUZZ_CHECK(again && *again == *paths, "a list that does not read back as itself");
  return 0;
}
