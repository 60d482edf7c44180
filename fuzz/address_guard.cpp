// The private-address guard over what the model and pages hand it: any URL, and any answer of the name
// server. A URL passes only when every address it stands for is a global one: a passed target never holds
// a restricted address, and an IP literal that passed is not restricted itself.
//
// Input: a choice byte (allow private, allow loopback), the URL up to the first line feed, then the
// addresses the resolver answers, one a line.

#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "web_tools/address_guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  const unsigned char choice = fuzz::take_choice(input);
  web::GuardOptions options;
  options.allow_private = choice & 1;
  options.allow_loopback = choice & 2;
  const std::size_t cut = input.find('\n');
  const std::string_view url = input.substr(0, cut);
  std::vector<std::string> answer;
  for (std::string_view rest = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
       !rest.empty();) {
    const std::size_t end = rest.find('\n');
    answer.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  using Answer = std::expected<std::vector<std::string>, std::string>;
  const web::HostResolver resolver = [&](const std::string&, long) -> Answer {
    if (choice & 4) return std::unexpected(std::string("no such host"));
    return answer;
  };
  const auto checked = web::check_ssrf(url, options, resolver);
  if (!checked) {
    FUZZ_CHECK(!checked.error().empty(), "a refusal without a reason");
    return 0;
  }
  FUZZ_CHECK(!web::is_restricted_address(checked->host, options), "a restricted IP literal passed");
  for (const auto& address : checked->addresses)
    FUZZ_CHECK(!web::is_restricted_address(address, options), "a restricted address passed");
  for (const auto& address : answer) (void)web::is_restricted_address(address, options);
  return 0;
}
