// A plugin's manifest.json reader: an accepted manifest is written as JSON that reads back equal, and the
// checks and rules over its fields never fail on what was read.

#include "fuzz_check.hpp"
#include "plugins/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::plugins;
  auto parsed = parse_manifest(velkor::fuzz::as_text(data, size));
  if (!parsed) {
    FUZZ_CHECK(parsed.error().find(" at line ") != std::string::npos, "a manifest error names no line");
    return 0;
  }
  auto again = parse_manifest(manifest_to_json(*parsed).dump());
  FUZZ_CHECK(again.has_value(), "a written manifest does not read back");
  FUZZ_CHECK(*again == *parsed, "a written manifest reads back different");
  (void)validate_manifest(*parsed);
  (void)compare_versions(parsed->version, kPluginHostVersion);
  (void)valid_entry_path(parsed->entry);
  return 0;
}
