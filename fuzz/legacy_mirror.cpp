// The older layout's conversation files: an accepted file gives a session that writes and reads back.

#include "app/shelf/legacy_mirror.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto mirror = velkor::app::shelf::parse_legacy_mirror(velkor::fuzz::as_text(data, size));
  if (!mirror) return 0;
  auto again = velkor::session::Session::from_json_text(mirror->second.to_json_text());
  FUZZ_CHECK(again.has_value(), "an imported session does not read back");
  return 0;
}
