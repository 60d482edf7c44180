// What the sign-in reads from outside: a token endpoint's body, the redirect's query string, an ID token
// with its key set and the account service's model catalogue. Any input reads as a value or a refusal,
// never a crash, and an ID token made of fuzz bytes never verifies.

#include "config/chatgpt_account.hpp"
#include "config/oauth_login.hpp"
#include "fuzz_check.hpp"
#include "core/bounded_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  using namespace velkor::config::oauth;
  const auto input = fuzz::as_text(data, size);

  if (const auto tokens = parse_tokens(input)) {
    FUZZ_CHECK(tokens->access_token.size() <= input.size(), "an access token longer than the answer");
  }
  if (const auto params = form_decode(input)) {
    for (const auto& [key, value] : *params) FUZZ_CHECK(key.size() <= input.size(), "a key longer than the query");
    const std::string again = form_encode(FormFields(params->begin(), params->end()));
    FUZZ_CHECK(form_decode(again) == params, "encoding and decoding disagree");
  }
  // The key set is the input's second line when there is one, else a fixed empty one.
  const auto newline = input.find('\n');
  const std::string_view token = input.substr(0, newline);
  Json jwks = Json{{"keys", Json::array()}};
  if (newline != std::string_view::npos) {
    if (auto parsed = parse_bounded_json(input.substr(newline + 1))) jwks = std::move(*parsed);
  }
  const auto identity = verify_identity(token, jwks, "https://id.example", "client", "nonce", 1'800'000'000);
  FUZZ_CHECK(!identity, "fuzz bytes verified as an ID token");
  if (auto document = parse_bounded_json(input)) {
    if (const auto catalogue = config::chatgpt::read_catalogue(*document)) {
      for (const auto& model : *catalogue) FUZZ_CHECK(!model.slug.empty(), "a listed model without a slug");
    }
  }
  (void)secure_endpoint(input);
  return 0;
}
