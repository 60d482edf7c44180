#pragma once

#include <cstdint>

namespace velkor::testing {

// A loopback port held, bound and never listened on, for as long as this lives: a connection to it is
// refused, and no other socket (a server another test starts, an outgoing connection) can take the port
// meanwhile, as one released by unused_loopback_port may be taken before it is used.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velkor::testing
