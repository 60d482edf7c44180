/*
 * Checks the two layers that keep web requests off non-public addresses. is_restricted_address
 * judges one literal address under a GuardOptions value; check_ssrf takes a whole URL, reads its
 * scheme and host, resolves names through the resolver it is given, and returns either a refusal
 * text or the port and addresses to connect to. Tables drive both, with a resolver made from a map
 * so that the answers are fixed. The last test alone asks the machine's own resolver.
 */
#include "web_tools/address_guard.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velkor::web {
namespace {

constexpr GuardOptions kStrict{};                                           // web pages
constexpr GuardOptions kPrivate{.allow_private = true, .allow_loopback = false};
constexpr GuardOptions kOpen{.allow_private = true, .allow_loopback = true};  // asked for and approved

TEST(AddressGuard, EveryNonGlobalRangeIsClosedAndOnlyPrivateAndLoopbackCanBeOpened) {
  struct Row {
    const char* address;
    bool strict, with_private, open;  // restricted under each option set
  };
  const Row rows[] = {
      {"93.184.216.34", false, false, false},
      {"2606:2800:220:1:248:1893:25c8:1946", false, false, false},
      {"127.0.0.1", true, true, false},
      {"127.255.0.9", true, true, false},
      {"::1", true, true, false},
      {"10.0.0.1", true, false, false},
      {"172.16.5.4", true, false, false},
      {"172.32.0.1", false, false, false},
      {"192.168.1.10", true, false, false},
      {"100.64.0.1", true, false, false},
      {"198.18.0.1", true, false, false},
      {"fd00::1", true, false, false},
      {"fec0::1", true, false, false},
      {"0.0.0.0", true, true, true},
      {"0.1.2.3", true, true, true},
      {"169.254.169.254", true, true, true},
      {"224.0.0.1", true, true, true},
      {"255.255.255.255", true, true, true},
      {"192.0.2.1", true, true, true},
      {"::", true, true, true},
      {"fe80::1", true, true, true},
      {"ff02::1", true, true, true},
      // IPv4 inside IPv6: mapped, NAT64 and 6to4 forms are judged by the IPv4 address they carry.
      {"::ffff:10.0.0.1", true, false, false},
      {"::ffff:169.254.169.254", true, true, true},
      {"::ffff:127.0.0.1", true, true, false},
      {"64:ff9b::a00:1", true, false, false},
      {"64:ff9b::5db8:d822", false, false, false},
      {"2002:a00:1::1", true, false, false},
      {"2002:7f00:1::1", true, true, false},
      {"2002:5db8:d822::1", false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_restricted_address(r.address, kStrict), r.strict) << r.address << " strict";
    EXPECT_EQ(is_restricted_address(r.address, kPrivate), r.with_private) << r.address << " private";
    EXPECT_EQ(is_restricted_address(r.address, kOpen), r.open) << r.address << " open";
  }
  // Text that is no address gives false, the same answer as a public address, so false means
  // something only once the caller knows it holds an address.
  EXPECT_FALSE(is_restricted_address("not an address", kStrict));
}

// The closure owns the map, so the resolver can outlive the call that made it. An unlisted host is
// an error, while a host listed with no addresses is a success with an empty list; check_ssrf
// words the two differently.
HostResolver fake_resolver(std::map<std::string, std::vector<std::string>> names) {
  return [names = std::move(names)](const std::string& host, long) -> std::expected<std::vector<std::string>, std::string> {
    auto it = names.find(host);
    if (it == names.end()) return std::unexpected(std::string("Name or service not known"));
    return it->second;
  };
}

TEST(AddressGuard, RefusalsNameTheAddressTheSchemeOrTheResolverError) {
  const auto resolver = fake_resolver({{"public.test", {"93.184.216.34", "2606:2800:220:1::1"}},
                                       {"mixed.test", {"93.184.216.34", "10.1.1.1", "127.0.0.1"}},
                                       {"rebind.test", {"127.0.0.1"}},
                                       {"empty.test", {}}});
  struct Row {
    std::string url;
    GuardOptions options;
    std::string refusal;  // empty: passes
  };
  const Row rows[] = {
      {"http://public.test/a", kStrict, ""},
      {"ftp://public.test/", kStrict, "unsupported scheme 'ftp' (only http/https)"},
      {"http://exa mple.com/", kStrict, "invalid URL: Bad hostname"},
      {"http://169.254.169.254/latest", kOpen, "SSRF blocked: 169.254.169.254 is a restricted address (allow_private=true)"},
      // Numeric forms are read as the connection would read them.
      {"http://2130706433/", kStrict, "SSRF blocked: 127.0.0.1 is a restricted address (allow_private=false)"},
      {"http://0x7f.1:8080/", kStrict, "SSRF blocked: 127.0.0.1 is a restricted address (allow_private=false)"},
      {"http://[::ffff:10.0.0.1]/", kStrict, "SSRF blocked: ::ffff:10.0.0.1 is a restricted address (allow_private=false)"},
      {"http://[::ffff:10.0.0.1]/", kPrivate, ""},
      {"http://[::1]:9/", kOpen, ""},
      {"http://mixed.test/", kStrict,
       "SSRF blocked: mixed.test resolves to restricted address 10.1.1.1 (allow_private=false)"},
      {"http://MIXED.test/", kPrivate,
       "SSRF blocked: mixed.test resolves to restricted address 127.0.0.1 (allow_private=true)"},
      {"http://rebind.test/", kStrict,
       "SSRF blocked: rebind.test resolves to restricted address 127.0.0.1 (allow_private=false)"},
      {"http://nowhere.test/", kStrict, "DNS resolution failed for 'nowhere.test': Name or service not known"},
      {"http://empty.test/", kStrict, "DNS resolution failed for 'empty.test': no addresses"},
  };
  for (const auto& r : rows) {
    auto checked = check_ssrf(r.url, r.options, resolver);
    if (r.refusal.empty()) {
      EXPECT_TRUE(checked) << r.url << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << r.url;
      EXPECT_EQ(checked.error(), r.refusal) << r.url;
    }
  }
  // A pass carries what the connection needs: port 443 from the https scheme, as the URL names
  // none, and the checked addresses in the resolver's order.
  auto pub = check_ssrf("https://public.test/x", kStrict, resolver);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->port, 443);
  EXPECT_EQ(pub->addresses, (std::vector<std::string>{"93.184.216.34", "2606:2800:220:1::1"}));
}

TEST(AddressGuard, TheSystemResolverSeesLocalhostAsLoopback) {
  auto refused = check_ssrf("http://localhost:1/", kStrict, system_resolver());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("SSRF blocked: localhost resolves to restricted address ")) << refused.error();
  EXPECT_TRUE(check_ssrf("http://localhost:1/", kOpen, system_resolver()));
}

}  // namespace
}  // namespace velkor::web
