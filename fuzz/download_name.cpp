// The name a page suggests for a download: any text gives one plain, non-empty, valid UTF-8 name within the
// length limit, without separators, control characters (C1 and bidi overrides included) or a leading dot, that stays as it is.

#include "browser/download_watch.hpp"
#include "fuzz_check.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string name = browser::safe_download_name(fuzz::as_text(data, size));
  FUZZ_CHECK(!name.empty(), "an empty name");
  FUZZ_CHECK(name.size() <= browser::kDownloadNameBytes, "a name over the limit");
  FUZZ_CHECK(is_valid_utf8(name), "a name that is not UTF-8");
  FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos, "a name with a separator");
  FUZZ_CHECK(name.front() != '.', "a hidden name");
  for (const char ch : name) {
    const auto byte = static_cast<unsigned char>(ch);
    FUZZ_CHECK(byte >= 0x20 && byte != 0x7f, "a control character");
  }
  // No C1 control (U+0080..U+009F, two bytes from 0xC2 0x80) and no bidi override (U+202A..U+202E).
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    const auto a = static_cast<unsigned char>(name[i]);
    const auto b = static_cast<unsigned char>(name[i + 1]);
    FUZZ_CHECK(!(a == 0xc2 && b >= 0x80 && b <= 0x9f), "a C1 control");
    if (i + 2 < name.size() && a == 0xe2 && b == 0x80) {
      const auto c = static_cast<unsigned char>(name[i + 2]);
      FUZZ_CHECK(!(c >= 0xaa && c <= 0xae), "a bidi override");
    }
  }
  FUZZ_CHECK(browser::safe_download_name(name) == name, "a safe name that changes again");
  return 0;
}
