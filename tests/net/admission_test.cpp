#include "net/admission.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velkor::net {
namespace {

TEST(AdmissionKey, AddressesAreParsedAndLoopbackIsOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "loopback"},
      {"127.5.6.7", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.2", "loopback"},
      {"::ffff:192.168.1.5", "192.168.1.5"},
      {"192.168.1.5", "192.168.1.5"},
      {"128.0.0.1", "128.0.0.1"},
      {"2001:db8::1", "2001:db8::/64"},
      {"2001:db8::ffff:2", "2001:db8::/64"},
      {"2001:db8:0:1::1", "2001:db8:0:1::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(admission_key(address), key) << address;
}

// Three addresses flood the budget of connections without a token; a fourth (the LAN's phone) still gets
// in, each address holds at most its share, tunnels and authenticated connections are apart.
TEST(Admission, FloodsFromAFewAddressesLockNobodyOut) {
  Admission admission(AdmissionLimits{.unauthenticated = 12, .unauthenticated_per_address = 5, .authenticated = 3, .tunnels = 2});
  using C = ConnectionClass;
  std::vector<std::uint64_t> evicted;
  const auto admit = [&](const std::string& key, C cls = C::Unauthenticated) {
    auto a = admission.admit(key, cls);
    if (a && a->evicted) evicted.push_back(*a->evicted);
    return a;
  };
  // An address at its share gives up its own oldest: it never holds more.
  std::vector<std::uint64_t> first_ids;
  for (int i = 0; i < 8; ++i) first_ids.push_back(admit("10.0.0.1")->id);
  EXPECT_EQ(admission.open(C::Unauthenticated), 5u);
  EXPECT_EQ(evicted, (std::vector<std::uint64_t>{first_ids[0], first_ids[1], first_ids[2]}));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(admit("10.0.0.2"));
  for (int i = 0; i < 8; ++i) admit("10.0.0.3");
  // Full at 4 + 4 + 4: the third address took places of the first two until all held alike.
  EXPECT_EQ(admission.open(C::Unauthenticated), 12u);
  evicted.clear();
  // The phone's address takes the place of the heaviest address's oldest connection.
  const auto phone = admit("192.168.1.20");
  ASSERT_TRUE(phone);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(admission.open(C::Unauthenticated), 12u);
  // An address that holds as much as the heaviest gets nothing more by eviction.
  EXPECT_FALSE(admit("10.0.0.3"));
  // Once the phone's request carries the token it counts apart, and a flood no longer reaches it.
  EXPECT_TRUE(admission.authenticate(phone->id));
  EXPECT_TRUE(admission.authenticated(phone->id));
  EXPECT_EQ(admission.open(C::Authenticated), 1u);
  for (int i = 0; i < 50; ++i) admit("10.0.0.4");
  for (const auto id : evicted) EXPECT_NE(id, phone->id);
  EXPECT_TRUE(admission.authenticated(phone->id));
  // Tunnels have their own budget, full or not the others.
  EXPECT_TRUE(admit("tunnel", C::Tunnel));
  EXPECT_TRUE(admit("tunnel", C::Tunnel));
  EXPECT_FALSE(admit("tunnel", C::Tunnel));
  EXPECT_EQ(admission.open(C::Unauthenticated), 12u);
  // Released places are free again; a released evicted one is no double count.
  for (const auto id : evicted) admission.release(id);
  admission.release(phone->id);
  EXPECT_EQ(admission.open(C::Authenticated), 0u);
  EXPECT_EQ(admission.open(C::Unauthenticated), 12u);
}

}  // namespace
}  // namespace velkor::net
