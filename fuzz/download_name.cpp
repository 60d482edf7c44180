// The name a page suggests for a download: any text gives one plain, non-empty, valid UTF-8 name within the
// length limit, without path separators, controls, format characters (the bidi controls among them), line or
// paragraph separators or a leading dot, that stays as it is.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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
  // No control, format character or line or paragraph separator, as ICU classes them.
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(name.size());) {
    UChar32 c = 0;
    U8_NEXT(name.data(), i, static_cast<std::int32_t>(name.size()), c);
    const auto type = u_charType(c);
    FUZZ_CHECK(type != U_CONTROL_CHAR && type != U_FORMAT_CHAR, "a control or format character");
    FUZZ_CHECK(type != U_LINE_SEPARATOR && type != U_PARAGRAPH_SEPARATOR, "a line or paragraph separator");
  }
  FUZZ_CHECK(browser::safe_download_name(name) == name, "a safe name that changes again");
  return 0;
}
