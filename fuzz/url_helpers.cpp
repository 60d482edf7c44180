// The URL helpers every outbound request and log line uses: curl's reading of a URL (the guard must see
// the host the connection will use), a redirect's target resolved against its base, the proxy helpers
// and the forms shown in logs and messages. Whatever the text: no crash, a parsed host carries no
// brackets and no upper case, and no form meant for display shows a password the URL held.
//
// Input: a choice byte, then a URL and a second text (reference, NO_PROXY list) split at the first
// line feed.

#include <string>

#include "fuzz_check.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"
#include "net/url.hpp"
#include "utils/log_redact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  const unsigned char choice = fuzz::take_choice(input);
  const std::size_t cut = input.find('\n');
  const std::string_view url = input.substr(0, cut);
  const std::string_view other = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  if (const auto parts = net::parse_url(url)) {
    FUZZ_CHECK(parts->host.find_first_of("[]") == std::string::npos, "a host with brackets");
    for (const char c : parts->host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "a host with upper case");
    FUZZ_CHECK(parts->port >= 0 && parts->port <= 65535, "a port out of range");
  } else {
    FUZZ_CHECK(!parts.error().empty(), "a refusal without a reason");
  }
  if (const auto resolved = net::resolve_url(url, other)) (void)net::parse_url(*resolved);
  (void)net::build_client_proxy(url);
  (void)net::no_proxy_matches(url, other);
  (void)net::proxy_origin(url);

  // A password put into a URL never shows in what is displayed or logged of it.
  constexpr std::string_view kPassword = "Zq7pw7qZ";
  if (input.find(kPassword) != std::string_view::npos) return 0;
  const std::string_view schemes[] = {"http://", "https://", "socks5h://"};
  const std::size_t user_end = std::min<std::size_t>(64, other.find_first_of(":@/?#\r\n\v\f \t\"'<>`"));
  const std::string_view user = other.substr(0, user_end);
  std::string with_password(schemes[choice % 3]);
  with_password += user;
  with_password += ':';
  with_password += kPassword;
  // The password runs on with the URL's first characters, '/', '?', '#' and '@' included.
  // A log line cannot show where a URL goes on past a blank, so the password holds none.
  with_password += url.substr(0, std::min<std::size_t>(256, url.find_first_of(" \t\r\n\v\f\"'<>`")));
  with_password += '@';
  with_password += "proxy.test:3128/";
  with_password += url;
  const std::string shown[] = {net::without_credentials(with_password), net::display_url(with_password),
                               net::proxy_origin(with_password), log::redact_secrets(with_password)};
  for (const auto& s : shown) FUZZ_CHECK(s.find(kPassword) == std::string::npos, "a password is shown");
  return 0;
}
