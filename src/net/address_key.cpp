/*
 * Turns a client's address text into the key it is counted under, trying IPv4 first and then IPv6;
 * text that neither parser accepts comes back unchanged, zone index included.
 */
#include "net/address_key.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace velkor::net {

std::string address_key(std::string_view address) {
  std::string text(address);
  // A zone index (fe80::1%eth0) names the link, not the host.
  if (const auto percent = text.find('%'); percent != std::string::npos) text.resize(percent);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return "loopback";
    return text;
  }
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return std::string(address);
  constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), v6.begin())) {
    char out[INET_ADDRSTRLEN] = {};
    std::memcpy(&v4.s_addr, v6.data() + 12, 4);
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return address_key(out);
  }
  constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (v6 == kLoopback) return "loopback";
  // Clears the low 64 bits, so 2001:db8:1:2::5 and 2001:db8:1:2::9 both give 2001:db8:1:2::/64.
  std::fill(v6.begin() + 8, v6.end(), 0);
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, v6.data(), out, sizeof out);
  return fmt::format("{}/64", out);
}

}  // namespace velkor::net
