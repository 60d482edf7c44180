// The preferences reader: whatever it accepts is saved as text that reads back as equal preferences.

#include "config/preferences.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::config;
  auto prefs = parse_preferences(velkor::fuzz::as_text(data, size));
  if (!prefs) return 0;
  std::string text;
  try {
    text = preferences_file_text(*prefs);
  } catch (const std::exception&) {
    FUZZ_CHECK(false, "accepted preferences cannot be saved");
  }
  auto again = parse_preferences(text);
  FUZZ_CHECK(again.has_value(), "saved preferences do not read back");
  FUZZ_CHECK(*again == *prefs, "saved preferences read back different");
  return 0;
}
