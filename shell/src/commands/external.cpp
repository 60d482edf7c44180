/*
 * Decides whether a text is an acceptable web link and, if it is, passes it to the desktop opener.
 */
#include "src/commands/external.hpp"

#include "core/texts.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell::external {

bool is_allowed_external_url(std::string_view url) {
  const std::string_view s = trim_white_space(url);
  if (s.empty() || s.size() > kMaxLinkBytes) return false;
  for (std::size_t i = 0; i < s.size();) {
    // Code points are tested, not bytes: "À" is C3 80 in UTF-8, and its second byte would wrongly
    // count as a control character.
    const auto d = decode_char_at(s, i);
    if (d.value < 0x20 || (d.value >= 0x7f && d.value <= 0x9f)) return false;
    i += d.length;
  }
  std::size_t prefix = 0;
  if (s.starts_with("http://") || s.starts_with("HTTP://")) prefix = 7;
  else if (s.starts_with("https://") || s.starts_with("HTTPS://")) prefix = 8;
  else return false;
  std::string_view authority = s.substr(prefix);
  // The authority ends at the first slash, question mark or hash, or at the end of the text. White
  // space is refused only within it, so a space later in the link passes.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return false;
  for (std::size_t i = 0; i < authority.size();) {
    const auto d = decode_char_at(authority, i);
    if (is_white_space(d.value)) return false;
    i += d.length;
  }
  return true;
}

std::expected<void, std::string> open_external(DesktopOpener& opener, std::string_view url) {
  // Trimmed once here, so the text that is checked is exactly the text that is opened.
  const std::string link(trim_white_space(url));
  if (!is_allowed_external_url(link)) return std::unexpected(render(TextCode::LinkNotAllowed, {link}));
  if (auto started = opener.open(link); !started) {
    return std::unexpected(render(TextCode::LinkNotOpened, {started.error().to_string()}));
  }
  return {};
}

}  // namespace velkor::shell::external
