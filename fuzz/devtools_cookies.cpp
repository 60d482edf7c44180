// The cookies a browser answers over a DevTools connection: any reply gives cookies that each make exactly
// one header pair and one line of a cookie file, with its seven fields.

#include <algorithm>

#include "browser/cdp_message.hpp"
#include "browser_tools/cookie_vault.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const auto message = browser::decode_cdp_message(fuzz::as_text(data, size));
  const auto* reply = std::get_if<browser::CdpReply>(&message);
  if (reply == nullptr || !reply->result) return 0;
  const auto cookies = browser_tools::cookies_from_devtools(*reply->result);
  for (const auto& c : cookies) {
    FUZZ_CHECK(!c.domain.empty() && !c.path.empty(), "a cookie without a domain or path");
    (void)browser_tools::domain_matches(c.domain, c.domain);
  }
  const std::string file = browser_tools::to_netscape(cookies);
  FUZZ_CHECK(static_cast<std::size_t>(std::ranges::count(file, '\n')) == cookies.size() + 1,
             "a cookie that is not one line of the file");
  FUZZ_CHECK(static_cast<std::size_t>(std::ranges::count(file, '\t')) == cookies.size() * 6,
             "a cookie line without exactly seven fields");
  const auto header = browser_tools::to_header(cookies);
  FUZZ_CHECK(!header || std::ranges::none_of(*header, [](char ch) { return ch == '\r' || ch == '\n'; }),
             "a header that ends inside a cookie");
  return 0;
}
