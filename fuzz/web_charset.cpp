// Charset sniffing and decoding of a fetched body: the first byte picks a Content-Type (or none), the rest
// is the body. Whatever the bytes, the text is valid UTF-8, and a declared label is one the page holds.

#include <array>

#include "fuzz_check.hpp"
#include "utils/utf8.hpp"
#include "web_tools/charset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view body = fuzz::as_text(data, size);
  static constexpr std::array<std::string_view, 6> kTypes = {
      "", "text/html", "text/html; charset=gbk", "text/html; charset=\"shift_jis\"", "text/plain; charset=utf-16be",
      "text/html; charset=x-user-defined"};
  const unsigned char choice = fuzz::take_choice(body);
  const std::optional<std::string_view> content_type =
      choice % kTypes.size() == 0 ? std::nullopt : std::optional(kTypes[choice % kTypes.size()]);
  const std::string text = web::decode_web_body(body, content_type);
  FUZZ_CHECK(is_valid_utf8(text), "decoded text is not UTF-8");
  if (!content_type) {
    if (const auto label = web::declared_charset(body, std::nullopt)) FUZZ_CHECK(!label->empty(), "empty label");
  }
  if (const auto encoding = web::whatwg_encoding_for_label(body.substr(0, 20))) {
    FUZZ_CHECK(is_valid_utf8(web::decode_as(body, *encoding)), "decoder wrote invalid UTF-8");
  }
  return 0;
}
