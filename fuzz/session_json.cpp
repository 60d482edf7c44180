// The stored session reader: an accepted session is written in a form that reads back to the same text.

#include "fuzz_check.hpp"
#include "session/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkor::session::Session;
  auto session = Session::from_json_text(velkor::fuzz::as_text(data, size));
  if (!session) return 0;
  const std::string text = session->to_json_text();
  auto again = Session::from_json_text(text);
  FUZZ_CHECK(again.has_value(), "a written session does not read back");
  FUZZ_CHECK(again->to_json_text() == text, "a written session reads back different");
  return 0;
}
