// Custom provider segments over real configuration files in a temporary home: the name, header and OAuth
// checks, create (which leaves every other segment whole) / update / remove, and what tomllib reads of the result.
// The name rule's table is CustomProviderName.FollowsTheNameRule (config_edits_test.cpp).

#include "config/custom_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/config_home.hpp"
#include "config/config_file.hpp"
#include "config/config_rewrite.hpp"
#include "config/model_registry.hpp"
#include "toml_check.hpp"

namespace custom_provider_test {
namespace {

namespace fs = std::filesystem;
using namespace velkor::config;
using velkor::config::testing::Tree;
using velkor::config::testing::checked_tree;
using ::testing::HasSubstr;

// The code under test receives this address through the fields, so the test decides what counts as
// the unedited example. A row further down sends it in capitals with blanks around it, and it is
// still recognised.
constexpr std::string_view kPlaceholder = "https://placeholder.invalid/v1";

// A set of fields that create accepts as it stands, so a test changes just the part it is about.
// The absent oauth differs from one with blank texts: on update, absent leaves the stored table
// and blank removes it.
CustomProviderFields fields(std::string name, std::string base_url = "https://relay.example/v1", std::string key = "") {
  return CustomProviderFields{.name = std::move(name),
                              .display_name = "",
                              .provider_type = "custom",
                              .base_url = std::move(base_url),
                              .api_key = std::move(key),
                              .headers = {},
                              .oauth = std::nullopt,
                              .placeholder_base_url = std::string(kPlaceholder)};
}

// Fills the three settings that must be given together. The others keep their defaults, which is
// why use_pkce appears as true in trees whose test never set it.
OauthSettings oauth(std::string authorize, std::string token, std::string client) {
  return OauthSettings{.authorize_url = std::move(authorize), .token_url = std::move(token), .client_id = std::move(client)};
}

// The wrappers pass the same location and file to each call, so a value sealed by one call can be
// opened by the next with the key in where_. Tests look at the result in two ways: segment shows
// the values as they rest in the file, stored_headers shows them after opening.
class CustomProviderTest : public velkor::config::testing::ConfigHomeTest {
 protected:
  std::expected<void, std::string> create(const CustomProviderFields& f) {
    return create_custom_provider_segment(where_, file(), f);
  }
  std::expected<void, std::string> update(const CustomProviderFields& f) {
    return update_custom_provider_segment(where_, file(), f);
  }
  // The extra headers of the segment as the configuration is read (sealed values opened).
  HeaderMap stored_headers(std::string_view name) const {
    auto registry = ModelRegistry::from_toml_text(read(), where_.vault_key);
    // A failure is returned as a header, so the comparison in the test prints the reason instead
    // of stopping on an empty result. A real HTTP header name can't contain angle brackets, so it
    // can't be confused with one.
    if (!registry) return {{"<error>", registry.error().to_string()}};
    const auto* segment = registry->provider_named(name);
    if (segment == nullptr) return {{"<missing>", std::string(name)}};
    return HeaderMap(segment->extra_headers.begin(), segment->extra_headers.end());
  }
  // The first segment of the name as tomllib reads it.
  Tree segment(std::string_view name) const {
    // The default array covers a file that has no providers key. If the name occurs twice, the
    // earlier segment is returned.
    for (const auto& s : checked_tree(file()).value("providers", Tree::array())) {
      if (s.value("name", "") == name) return s;
    }
    // Null equals none of the expected objects, so a missing segment fails the comparison.
    return nullptr;
  }
};

TEST(ExtraHeaders, TrimmedNamesLaterPairsWinAndBadPairsAreRefusedByName) {
  // Four pairs become two. The first name is trimmed to X-Key, the blank name is dropped, and the
  // third pair replaces "first" with its value, blanks included, since values are not trimmed.
  // x-key remains beside X-Key because names are told apart by case.
  const auto clean = sanitize_extra_headers({{"  X-Key ", "first"}, {" ", "dropped"}, {"X-Key", "  third  "}, {"x-key", "low"}});
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ(*clean, (HeaderMap{{"X-Key", "  third  "}, {"x-key", "low"}}));
  EXPECT_EQ(sanitize_extra_headers({}), HeaderMap{});

  // The first three names hold a space, a colon and letters outside ASCII, which a header name
  // can't have. The other rows put a line break or a NUL in the value; a line break would end the
  // header and start another one. The NUL row gives its length, because a plain literal would stop
  // after "a" and be a valid value.
  const std::vector<std::pair<HeaderPairs, std::string>> refused = {
      {{{"X Key", "v"}}, "X Key"},
      {{{"X-Key:", "v"}}, "X-Key:"},
      {{{"Ключ", "v"}}, "Ключ"},
      {{{"X-Ok", "a\r\nInjected: yes"}}, "X-Ok"},
      {{{"X-Ok", "a\nb"}}, "X-Ok"},
      {{{"X-Ok", std::string("a\0b", 3)}}, "X-Ok"},
  };
  for (const auto& [pairs, name] : refused) {
    const auto answer = sanitize_extra_headers(pairs);
    ASSERT_FALSE(answer) << name;
    EXPECT_THAT(answer.error(), HasSubstr(name));
  }
}

TEST(CredentialTransport, PlainHttpOnlyToThisMachine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.example/v1", true},      {"http://127.0.0.1:8080/v1", true}, {"http://127.9.9.9/v1", true},
      {"http://localhost:11434/v1", true},   {"http://[::1]:9/v1", true},        {" HTTP://localhost/v1 ", true},
      {"http://192.168.1.5:8000/v1", false}, {"http://api.example/v1", false},   {"HTTP://api.example/v1", false},
      {"http://127.0.0.1.evil.example/", false}, {"http://user@api.example/", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(credential_transport_allowed(url), allowed) << url;
}

TEST(OauthSettingsCheck, RequiredFieldsSchemesAndClearText) {
  // Blanks count as empty, and scopes or a redirect port do not make the settings count as filled
  // in. Clear settings also pass validation, since they are the way to ask for removal.
  OauthSettings clear = oauth(" ", "", "\t");
  clear.scopes = "openid";
  clear.redirect_port = 8765;
  EXPECT_TRUE(oauth_dto_is_clear(clear));
  EXPECT_TRUE(validate_oauth_config(clear));

  const std::string scheme_authorize = "OAuth 授权端点必须以 http:// 或 https:// 开头";
  const std::string scheme_token = "OAuth 令牌端点必须以 http:// 或 https:// 开头";
  const std::vector<std::pair<OauthSettings, std::string>> refused = {
      {oauth("https://a.example/auth", "https://a.example/token", " "), std::string(kOauthIncompleteText)},
      {oauth("", "https://a.example/token", "id"), std::string(kOauthIncompleteText)},
      {oauth("HTTPS://a.example/auth", "https://a.example/token", "id"), scheme_authorize},
      {oauth("https://a.example/auth", "ftp://a.example/token", "id"), scheme_token},
      // Codes and tokens would cross the network in clear.
      {oauth("http://a.example/auth", "https://a.example/token", "id"), "OAuth 授权端点必须使用 https://"},
      {oauth("https://a.example/auth", "http://10.0.0.2/token", "id"), "OAuth 令牌端点必须使用 https://"},
  };
  for (const auto& [settings, message] : refused) {
    const auto answer = validate_oauth_config(settings);
    ASSERT_FALSE(answer) << message;
    EXPECT_THAT(answer.error(), ::testing::StartsWith(message));
  }
  // On this machine both endpoints may use plain http, and blanks around an address do no harm.
  EXPECT_TRUE(validate_oauth_config(oauth("  http://127.0.0.1:9/auth ", "http://localhost:9/token", "id")));
}

TEST_F(CustomProviderTest, ArgumentChecksComeFirstAndLeaveTheFileAlone) {
  const std::string original = "# mine\n[[providers]]\nname = \"openai\"\n";
  write(original);
  // Returns the valid fields with one change applied, so a refusal can be traced to that change.
  auto with = [](auto change) {
    CustomProviderFields f = fields("custom-b");
    change(f);
    return f;
  };
  // The provider type has to match exactly, so a capital or a leading blank is enough to refuse
  // it, while the address is trimmed before it is judged. The plain http rows need a key or a
  // sign-in to be refused; the keyless segment at the end of the test goes to such an address and
  // is accepted.
  const std::vector<std::pair<CustomProviderFields, std::string>> refused = {
      {fields("custom-B"), "自定义服务商名称必须符合 custom-xxx（小写英文、数字和连字符，且不可重复）"},
      {with([](auto& f) { f.provider_type = "Anthropic"; }), "不支持的模型提供商类型: Anthropic（可选 custom / anthropic）"},
      {with([](auto& f) { f.provider_type = " custom"; }), "不支持的模型提供商类型:  custom（可选 custom / anthropic）"},
      {with([](auto& f) { f.base_url = "  \t"; }), "请填写模型 API URL"},
      {with([](auto& f) { f.base_url = " HTTPS://PLACEHOLDER.INVALID/V1 "; }), "请填写真实的模型 API URL"},
      {with([](auto& f) { f.oauth = oauth("https://a.example", "", ""); }), std::string(kOauthIncompleteText)},
      {with([](auto& f) { f.headers = {{"Bad Name", "v"}}; }), "请求头名称无效"},
      {fields("custom-b", "http://relay.example/v1", "sk-0123456789"), "密钥和令牌不能经明文 http:// 发送"},
      {with([](auto& f) {
         f.base_url = "http://relay.example/v1";
         f.oauth = oauth("https://a.example/auth", "https://a.example/token", "id");
       }),
       "密钥和令牌不能经明文 http:// 发送"},
  };
  for (const auto& [f, message] : refused) {
    // The file has no custom-b, so an update that got past the argument checks would report a
    // missing segment. Getting the same message as create shows that those checks run before the
    // segment is looked for; the plain http rows are the exception, because they also depend on
    // the stored key.
    for (const bool creating : {true, false}) {
      const auto answer = creating ? create(f) : update(f);
      ASSERT_FALSE(answer) << message;
      // The address is judged against what the segment carries, so an update first needs the segment.
      const bool needs_segment = !creating && message.starts_with("密钥");
      EXPECT_THAT(answer.error(), ::testing::StartsWith(needs_segment ? "自定义模型不存在，请先创建" : message));
    }
    // The text is compared with its comment line, so even a rewrite that kept the same values
    // would be noticed.
    EXPECT_EQ(read(), original);
  }
  // A keyless model server on the network may go without TLS.
  EXPECT_TRUE(create(fields("custom-lan", "http://192.168.1.5:8000/v1")));
}

TEST_F(CustomProviderTest, CreateInAFreshHomeMakesTheFolderAndOnlyTheSegment) {
  // Without this premise the test could not tell whether create made the folder.
  ASSERT_FALSE(fs::exists(file().parent_path()));
  CustomProviderFields f = fields("custom-b", "  https://relay.example/v1  ");
  f.headers = {{" X-Team ", "blue"}};
  ASSERT_TRUE(create(f));
  // The whole tree is compared, so nothing else may be in the file. The empty key is written as an
  // empty text, while the blank display name and the absent sign-in leave no key at all; the
  // address and the header name are stored trimmed.
  EXPECT_EQ(checked_tree(file()), Tree::parse(R"({"providers": [{"api_key": "", "base_url": "https://relay.example/v1",
      "extra_headers": {"X-Team": "blue"}, "name": "custom-b", "provider_type": "custom"}]})"));

  f.display_name = " Relay ";
  f.headers = {{" ", "blank only"}};
  // The name alone decides: other details differ from the stored segment, and the answer is still
  // that it exists.
  EXPECT_EQ(create(f).error(), "已存在同名自定义模型: custom-b");
  ASSERT_TRUE(create([&] {
    CustomProviderFields g = fields("custom-c");
    g.display_name = " Relay ";
    g.headers = {{" ", "blank only"}};
    return g;
  }()));
  // The one header had a blank name, so create writes no extra_headers. Update treats the same
  // list differently and writes an empty table.
  EXPECT_EQ(segment("custom-c"), Tree::parse(R"({"api_key": "", "base_url": "https://relay.example/v1",
      "display_name": "Relay", "name": "custom-c", "provider_type": "custom"})"));
}

TEST_F(CustomProviderTest, CreateAddsOneSegmentAndLeavesTheFirstRunProviderAndItsBindingsWhole) {
  // The first provider is named from the remembered model, a capability and the leader agent, and
  // it carries a sign-in and a model of its own. Replacing, renaming or tidying it during a create
  // would therefore show up in the comparison below. The blanks in its display name show that
  // other segments are not trimmed either.
  write(R"(model = "relay-model"
[last_model]
relay-model = "custom"
other = "openai"
[capabilities]
vision = "v"
vision_provider = "custom"
stt_provider = "openai"
[agent_models]
leader_provider = "custom"
[[providers]]
name = "custom"
provider_type = "custom"
base_url = "https://first.example/v1"
display_name = " Old relay "
api_key = "legacy-key-123"
auth_header = "X-Api-Key"
auth_prefix = ""
reasoning_effort = "high"
extra_headers = { X-Old = "1" }
[providers.oauth]
authorize_url = "https://old.example/auth"
token_url = "https://old.example/token"
client_id = "old"
access_token = "tok"
refresh_token = "ref"
expires_at = 1700000000
account_ref = "acct"
scopes = "old-scope"
[[providers.models]]
id = "relay-model"
[[providers]]
name = "openai"
provider_type = "openai"
)");
  // A key written in clear is stored sealed on the next write; its value is checked below.
  const auto without_first_key = [](Tree t) {
    // The tree is taken by value, so the caller's copy keeps its key.
    t["providers"][0].erase("api_key");
    return t;
  };
  const Tree before = without_first_key(checked_tree(file()));
  CustomProviderFields f = fields("custom-b", "https://second.example/v1", "second-key");
  f.oauth = oauth(" https://new.example/auth ", "https://new.example/token", " new ");
  // The streamed second create runs only when the assertion has failed, where it supplies the
  // error text.
  ASSERT_TRUE(create(f)) << create(f).error();

  // The first-run screen's `custom` keeps its address, key, models and sign-in, and everything that names
  // it (the remembered model, a capability, the leader agent) still does.
  Tree after = checked_tree(file());
  ASSERT_EQ(after["providers"].size(), 3u);
  const Tree added = after["providers"][2];
  // The new segment is appended, so it has index 2. Taking it out must give back the tree from
  // before the call, which covers every setting of the file in one comparison except the first
  // key.
  after["providers"].erase(2);
  EXPECT_EQ(without_first_key(after), before);
  // Both keys are read back through the location's vault key, which shows that sealing the older
  // one did not change its value.
  EXPECT_EQ(read_provider_api_key_from_config_toml(where_, "custom"), "legacy-key-123");
  EXPECT_EQ(read_provider_api_key_from_config_toml(where_, "custom-b"), "second-key");
  Tree shown = added;
  // The sealed text can't be written down in advance, and the plain value has just been checked.
  shown.erase("api_key");
  // The addresses and the client id are stored trimmed. Scopes and the redirect port were not
  // given and leave no key, while use_pkce is written with its default.
  EXPECT_EQ(shown, Tree::parse(R"({"base_url": "https://second.example/v1", "name": "custom-b",
      "oauth": {"authorize_url": "https://new.example/auth", "client_id": "new",
                "token_url": "https://new.example/token", "use_pkce": true},
      "provider_type": "custom"})"));

  // A third one, made while both exist, leaves both.
  ASSERT_TRUE(create(fields("custom-c")));
  EXPECT_EQ(checked_tree(file())["providers"].size(), 4u);
  EXPECT_EQ(segment("custom")["base_url"], "https://first.example/v1");
  EXPECT_EQ(segment("custom-b")["base_url"], "https://second.example/v1");
  // The answer is the text for a taken name, not the one for a name that breaks the rule.
  EXPECT_EQ(create(fields("custom")).error(), "已存在同名自定义模型: custom");
}

TEST_F(CustomProviderTest, BrokenFilesAreRefusedAndKept) {
  // The three texts fail at different depths: the first is not TOML, the second holds bytes that
  // are not UTF-8, and the third parses but has a number where the list of providers belongs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[[providers]\nname = 1", "parse config.toml failed: "},
      {std::string("name = \"\xff\xfe\"\n"), "config.toml failed: "},
      {"providers = 3\n", "providers.toml 缺少 providers 数组"},
  };
  for (const auto& [text, message] : cases) {
    write(text);
    EXPECT_THAT(create(fields("custom-b")).error(), HasSubstr(message)) << text;
    // Update words a failure differently from create: a file it can't parse counts as one without
    // the segment, and only the wrong type of providers gets its own message.
    const std::string on_update = text == "providers = 3\n" ? "providers.toml 缺少 providers 数组" : "自定义模型不存在，请先创建";
    EXPECT_EQ(update(fields("custom-b")).error(), on_update) << text;
    // Reads the bytes directly, because one of the texts is not valid UTF-8 and has to come back
    // exactly as written.
    std::ifstream in(file(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
  fs::remove(file());
  EXPECT_EQ(update(fields("custom-b")).error(), "自定义模型不存在，请先创建");
  // A refused update must not create the file it failed to find.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(CustomProviderTest, UpdateKeepsBlankFieldsAndTheSignInButRewritesTheSettings) {
  write(R"([[providers]]
name = "custom-b"
provider_type = "custom"
display_name = "Kept"
base_url = "https://old.example/v1"
api_key = "stored-key-456"
timeout_secs = 30
extra_headers = { X-Old = "1" }
[providers.oauth]
authorize_url = "https://a.example/auth"
token_url = "https://a.example/token"
client_id = "c"
scopes = "s"
redirect_port = 8765
access_token = "tok"
jwks_url = "https://a.example/jwks"
unknown = "dropped"
)");
  // The display name, key and headers are left empty here. The first two then keep their stored
  // values, but an empty header list is no blank field: X-Old is missing from the tree expected
  // below.
  CustomProviderFields f = fields("custom-b", "https://new.example/v1");
  f.provider_type = "anthropic";
  f.oauth = oauth("https://a.example/v2/auth", " https://A.example:443/v2/token", "d");
  f.oauth->use_pkce = false;
  ASSERT_TRUE(update(f)) << update(f).error();
  Tree seg = segment("custom-b");
  EXPECT_EQ(read_provider_api_key_from_config_toml(where_, "custom-b"), "stored-key-456");
  seg.erase("api_key");
  // timeout_secs is not among the fields and survives. In the sign-in table the old scopes and
  // redirect port go because the new settings lack them, and the unknown key goes too.
  // access_token stays, since both endpoints are on the same server: the path doesn't count, nor
  // does the case of the host, and 443 is the default port of https. The address is still stored
  // with the capital A as typed.
  EXPECT_EQ(seg, Tree::parse(R"({"base_url": "https://new.example/v1", "display_name": "Kept", "name": "custom-b",
      "oauth": {"access_token": "tok", "authorize_url": "https://a.example/v2/auth", "client_id": "d",
                "jwks_url": "https://a.example/jwks", "token_url": "https://A.example:443/v2/token", "use_pkce": false},
      "provider_type": "anthropic", "timeout_secs": 30})"));

  // Endpoints on another server (or another port or scheme of it) drop the sign-in, which belongs to the
  // servers that issued it, and keep the hand-made settings.
  const std::vector<std::pair<std::string, std::string>> moved = {
      {"https://b.example/auth", "https://a.example/token"},
      {"https://a.example/auth", "https://b.example/token"},
      {"https://a.example/auth", "https://a.example:8443/token"},
      {"https://a.example/auth", "http://127.0.0.1:9/token"},
  };
  // One moved endpoint is enough. The rows move the authorize host, the token host, the token port
  // and finally the token address to this machine over http.
  for (const auto& [authorize, token] : moved) {
    // The file is written anew for each row, because the update before it has already removed the
    // tokens.
    write(R"([[providers]]
name = "custom-b"
provider_type = "custom"
base_url = "https://old.example/v1"
[providers.oauth]
authorize_url = "https://a.example/auth"
token_url = "https://a.example/token"
client_id = "c"
access_token = "tok"
refresh_token = "ref"
expires_at = 99
account_ref = "acct"
credential_file = "accounts.json"
jwks_url = "https://a.example/jwks"
)");
    CustomProviderFields g = fields("custom-b");
    g.oauth = oauth(authorize, token, "c");
    ASSERT_TRUE(update(g)) << update(g).error();
    // The two tokens, the expiry, the account reference and the credential file are gone, and
    // jwks_url is left as the hand-made setting.
    EXPECT_EQ(segment("custom-b")["oauth"],
              Tree::parse(R"({"authorize_url": ")" + authorize + R"(", "client_id": "c",
                  "jwks_url": "https://a.example/jwks", "token_url": ")" + token + R"(", "use_pkce": true})"))
        << authorize << " " << token;
  }
  write(R"([[providers]]
name = "custom-b"
provider_type = "custom"
display_name = "Kept"
base_url = "https://new.example/v1"
api_key = "stored-key-456"
timeout_secs = 30
[providers.oauth]
authorize_url = "https://a.example/auth"
token_url = "https://a.example/token"
client_id = "c"
)");

  // Absent settings leave the table; clear ones remove it; a list of blank names writes an empty table.
  f.oauth.reset();
  f.headers = {{" ", "x"}};
  ASSERT_TRUE(update(f));
  EXPECT_TRUE(segment("custom-b").contains("oauth"));
  // The list was not empty but none of its names survived trimming, which gives an empty table
  // instead of no table.
  EXPECT_EQ(segment("custom-b")["extra_headers"], Tree::object());
  f.oauth = oauth("", " ", "");
  ASSERT_TRUE(update(f));
  EXPECT_FALSE(segment("custom-b").contains("oauth"));

  // The stored key may not go over plain http to another machine, even when the page sends none.
  EXPECT_THAT(update(fields("custom-b", "http://relay.example/v1")).error(), HasSubstr("明文 http://"));
  // The key is still stored at this point, so it is the loopback address that makes the difference
  // to the call above.
  EXPECT_TRUE(update(fields("custom-b", "http://127.0.0.1:9/v1")));
}

// A header that carries a credential is shown masked, whatever the spelling of its name; other headers
// are shown as stored.
TEST(ExtraHeaders, CredentialValuesAreShownMasked) {
  // The credential names vary in case and in the use of dashes and underscores, so a check for one
  // fixed spelling would let some of the values through.
  const HeaderMap stored = {{"Authorization", "Bearer sk-live-1"}, {"cookie", "sid=2"}, {"X-Api-Key", "k3"},
                            {"Proxy-Authorization", "Basic eA=="}, {"x_auth_token", "t4"}, {"X-Team", "blue"},
                            {"Accept", "application/json"}};
  const HeaderMap shown = shown_headers(stored);
  for (const auto& [name, value] : shown) {
    const bool plain = name == "X-Team" || name == "Accept";
    // Looking the name up in the stored map also checks that masking did not change the spelling
    // of the two plain headers.
    EXPECT_EQ(value, plain ? stored.at(name) : std::string(kMaskedHeaderValue)) << name;
  }
  // The loop above sees only what was returned; the size shows that no header was left out.
  EXPECT_EQ(shown.size(), stored.size());
}

// The page sends the masked value back when the user leaves the header alone: the stored value stays. A
// masked value with nothing stored under its name is dropped rather than stored as the mask.
TEST_F(CustomProviderTest, UpdateKeepsAMaskedCredentialHeaderAsStored) {
  write(R"([[providers]]
name = "custom-h"
provider_type = "custom"
base_url = "https://relay.example/v1"
api_key = ""
extra_headers = { Authorization = "Bearer sk-secret-789", X-Team = "red" }
)");
  CustomProviderFields f = fields("custom-h");
  // The three entries take three ways: the masked Authorization gets its stored value back, X-Team
  // changes from red to blue, and the masked X-Api-Key finds nothing stored and disappears.
  f.headers = {{"Authorization", std::string(kMaskedHeaderValue)}, {"X-Team", "blue"},
               {"X-Api-Key", std::string(kMaskedHeaderValue)}};
  ASSERT_TRUE(update(f)) << update(f).error();
  EXPECT_EQ(stored_headers("custom-h"), (HeaderMap{{"Authorization", "Bearer sk-secret-789"}, {"X-Team", "blue"}}));

  // A new value replaces the stored one.
  f.headers = {{"Authorization", "Bearer sk-new"}};
  ASSERT_TRUE(update(f));
  // X-Team was not sent this time and is gone: the list replaces the stored headers as a whole,
  // and only a masked entry draws on the old ones.
  EXPECT_EQ(stored_headers("custom-h"), (HeaderMap{{"Authorization", "Bearer sk-new"}}));
}

// A credential header gets the API key's care at rest: its value is sealed in the file (one stored in
// clear by an earlier version is sealed by the next write) and opened only when the configuration is read.
TEST_F(CustomProviderTest, CredentialHeadersAreSealedInTheFile) {
  CustomProviderFields f = fields("custom-s");
  f.headers = {{"X-Api-Key", "hdr-secret-5521"}, {"X-Team", "blue"}};
  ASSERT_TRUE(create(f));
  const std::string text = read();
  // The search covers the whole file, so a copy of the secret under some other key would be found
  // too.
  EXPECT_EQ(text.find("hdr-secret-5521"), std::string::npos) << text;
  // The prefix marks a sealed value. X-Team carries no credential and stays readable in the file.
  EXPECT_TRUE(segment("custom-s")["extra_headers"]["X-Api-Key"].get<std::string>().starts_with("enc:v2:"));
  EXPECT_EQ(segment("custom-s")["extra_headers"]["X-Team"], "blue");
  EXPECT_EQ(stored_headers("custom-s"), (HeaderMap{{"X-Api-Key", "hdr-secret-5521"}, {"X-Team", "blue"}}));

  write(R"([[providers]]
name = "custom-s"
provider_type = "custom"
base_url = "https://relay.example/v1"
api_key = ""
extra_headers = { Authorization = "Bearer clear-from-before" }
)");
  // The page sends just the mask, so the save has to fetch the stored value and seal it in the
  // same step. Writing the mask or copying the clear text would each fail one of the checks below.
  f.headers = {{"Authorization", std::string(kMaskedHeaderValue)}};
  ASSERT_TRUE(update(f));
  EXPECT_EQ(read().find("clear-from-before"), std::string::npos) << read();
  EXPECT_EQ(stored_headers("custom-s"), (HeaderMap{{"Authorization", "Bearer clear-from-before"}}));
}

TEST_F(CustomProviderTest, RemoveTakesEverySegmentOfTheName) {
  // Nothing to remove is a normal answer, not an error: the result holds false.
  EXPECT_EQ(remove_provider_segment(where_, file(), "custom-b"), false);
  // The two segments of the name stand on either side of another one, so stopping after the first
  // match would leave one behind.
  const std::string original = "# kept\n[[providers]]\nname = \"custom-b\"\n[[providers]]\nname = \"openai\"\n"
                               "[[providers]]\nname = \"custom-b\"\n[capabilities]\nvision_provider = \"custom-b\"\n";
  write(original);
  EXPECT_EQ(remove_provider_segment(where_, file(), "custom-x"), false);
  // When nothing was removed the file is not rewritten, so its comment line is still there.
  EXPECT_EQ(read(), original);
  EXPECT_EQ(remove_provider_segment(where_, file(), "custom-b"), true);
  // The capability still names the removed provider: removal takes the segments and leaves
  // references to them as they are.
  EXPECT_EQ(checked_tree(file()), Tree::parse(R"({"capabilities": {"vision_provider": "custom-b"},
      "providers": [{"name": "openai"}]})"));
  write("[[providers]\n");
  // A file that can't be parsed gives an error, so the caller can tell it from a provider that
  // isn't there.
  EXPECT_THAT(remove_provider_segment(where_, file(), "custom-b").error(), ::testing::StartsWith("parse config.toml failed: "));
}

}  // namespace
}  // namespace custom_provider_test
