// Credential headers, local-endpoint detection and the local time-out floor.
#include <gtest/gtest.h>

#include "llm/providers/provider.hpp"

namespace velkor::llm {
namespace {

using Header = std::optional<std::pair<std::string, std::string>>;

// The key is stripped of surrounding white space first, including the Unicode blanks U+3000 and
// U+00A0. If nothing is left there is no credential header, whatever header and prefix say.
TEST(ResolveAuth, HeaderAndPrefixAsGiven) {
  struct Case {
    std::string_view header, prefix, key;
    Header expected;
  };
  // Prefix and key are joined with nothing between them: "bearer" and "sk-1" give "bearersk-1", so
  // a prefix has to bring its own trailing space. The header name keeps its case.
  const Case cases[] = {
      {"", "", "  sk-1 ", std::pair{"authorization", "Bearer sk-1"}},
      {"", "Token ", "sk-1", std::pair{"authorization", "Bearer sk-1"}},  // no header: prefix not used
      {"x-api-key", "", "sk-1", std::pair{"x-api-key", "sk-1"}},
      {"authorization", "", "sk-1", std::pair{"authorization", "sk-1"}},  // no implied "Bearer "
      {"Authorization", "bearer", "\u3000sk-1\t", std::pair{"Authorization", "bearersk-1"}},
      {"", "", " \t\n", std::nullopt},
      {"x-api-key", "Bearer ", "\u00a0", std::nullopt},
      {"x-api-key", "Bearer ", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_auth(c.header, c.prefix, c.key), c.expected) << c.header << "|" << c.prefix << "|" << c.key;
  }
}

TEST(IsLocalEndpoint, HostsAndAddresses) {
  struct Case {
    std::string_view url;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost:11434/v1", true},
      {"http://LocalHost/v1", true},
      {"https://api.localhost", true},
      {"http://printer.local:8080", true},
      {"localhost:1234", true},  // no scheme
      {"192.168.1.20:8000/v1", true},
      {"http://user:pw@127.0.0.1:8080/v1", true},
      {"http://evil.com@10.1.2.3/", true},  // user information dropped
      {"http://127.0.0.1:9/x?y", true},
      {"http://192.168.0.5?x=1", true},
      {"http://10.0.0.1#frag", true},
      {"  http://127.0.0.1  ", true},
      {"http://[::1]:8080/v1", true},
      {"http://[::]/", true},
      {"http://[fe80::1]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://172.16.0.1", true},
      {"http://172.31.255.255", true},
      {"http://172.32.0.1", false},
      {"http://172.15.0.1", false},
      {"http://169.254.3.4", true},
      {"http://0.0.0.0:80", true},
      {"http://100.64.0.1", false},
      {"https://api.openai.com/v1", false},
      {"https://localhost.example.com", false},  // a name is never resolved
      {"https://mylocal", false},
      {"", false},
      {"   ", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    // Each address is asked twice, since a provider kind other than Local must not change the
    // answer found from the URL.
    EXPECT_EQ(is_local_endpoint(c.url, ProviderKind::OpenAI), c.local) << c.url;
    EXPECT_EQ(is_local_endpoint(c.url, std::nullopt), c.local) << c.url;
  }
}

// The Local kind decides before the URL does, so even a public address counts as local. With
// Custom, a blank URL is remote.
TEST(IsLocalEndpoint, LocalProviderKindIsAlwaysLocal) {
  EXPECT_TRUE(is_local_endpoint("", ProviderKind::Local));
  EXPECT_TRUE(is_local_endpoint("https://api.openai.com/v1", ProviderKind::Local));
  EXPECT_FALSE(is_local_endpoint("", ProviderKind::Custom));
  EXPECT_FALSE(is_local_endpoint(" ", ProviderKind::Custom));
}

TEST(EffectiveTimeout, LocalEndpointsGetTheFloor) {
  struct Case {
    std::uint64_t configured, local, remote;
  };
  // For local endpoints the result is the larger of the configured value and 900: 0 and 120 become
  // 900, 901 stays 901. Remote endpoints keep what was configured, 0 included.
  const Case cases[] = {{0, 900, 0}, {120, 900, 120}, {900, 900, 900}, {901, 901, 901}, {3600, 3600, 3600}};
  for (const Case& c : cases) {
    // Local by address, local by provider kind with no address, then remote.
    EXPECT_EQ(effective_timeout_secs("http://localhost:11434/v1", std::nullopt, c.configured), c.local);
    EXPECT_EQ(effective_timeout_secs("", ProviderKind::Local, c.configured), c.local);
    EXPECT_EQ(effective_timeout_secs("https://api.deepseek.com", ProviderKind::DeepSeek, c.configured), c.remote);
  }
}

}  // namespace
}  // namespace velkor::llm
