// The key or chord the model names for browser_press: any text gives either a refusal that says what is
// accepted, or exactly a key-down carrying the key and a key-up without text.

#include "browser_tools/page_ops.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const auto events = browser_tools::key_events(fuzz::as_text(data, size));
  if (!events) {
    FUZZ_CHECK(!events.error().empty(), "a refusal without words");
    return 0;
  }
  FUZZ_CHECK(events->size() == 2, "a key that is not one press and one release");
  FUZZ_CHECK((*events)[0].value("type", "") == "keyDown" && (*events)[1].value("type", "") == "keyUp",
             "events out of order");
  FUZZ_CHECK((*events)[0].contains("key") && !(*events)[1].contains("text"), "a release that types");
  (void)(*events)[0].dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}
