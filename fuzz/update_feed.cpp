// The updater's readers of what the network and the settings hand it: the feed, version texts, the
// minisign public key and signature file. Whatever they hold: no crash, an offer is newer than the running
// version, and a signature made for other bytes never verifies.
//
// Input: a choice byte, then the text (split at the first 0x00 byte into a key and a signature file for
// the signature reader).

#include <string>

#include "fuzz_check.hpp"
#include "src/window/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  switch (fuzz::take_choice(input) % 3) {
    case 0: {
      const auto offer = shell::read_update_feed(input, "1.2.3");
      if (offer && *offer) {
        const auto order = shell::compare_versions((*offer)->version, "1.2.3");
        FUZZ_CHECK(order && *order > 0, "an offer that is not newer");
      }
      break;
    }
    case 1: {
      const std::size_t cut = input.find('\n');
      const std::string_view a = input.substr(0, cut);
      const std::string_view b = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
      const auto ab = shell::compare_versions(a, b);
      const auto ba = shell::compare_versions(b, a);
      FUZZ_CHECK(ab.has_value() == ba.has_value(), "a version readable one way only");
      if (ab) FUZZ_CHECK((*ab > 0) == (*ba < 0) && (*ab == 0) == (*ba == 0), "the order is not symmetric");
      break;
    }
    default: {
      const std::size_t cut = input.find('\0');
      const auto key = shell::parse_minisign_public_key(input.substr(0, cut));
      if (!key || cut == std::string_view::npos) break;
      // The data is the input itself: a signature inside it cannot have been made over it.
      const auto verified = shell::verify_minisign(input, input.substr(cut + 1), *key);
      FUZZ_CHECK(!verified, "a signature verified over bytes it was not made for");
      break;
    }
  }
  return 0;
}
