#pragma once
// The address a server counts a client's connections and failures under: an IPv4 address as it is (also
// when written IPv4-mapped), every loopback address (127.0.0.0/8, ::1) as "loopback", an IPv6 address by
// its /64 (what one subscriber is given). Text that is no address stays as it is.

#include <string>
#include <string_view>

namespace velkor::net {

std::string address_key(std::string_view address);

}  // namespace velkor::net
