#pragma once
// Who may hold a server's connections (the phone server's, the hand-off doorbell's). Anyone who reaches the port can open connections before a
// token is checked, so those are held to a budget of their own, apart from the phone's authenticated
// streams and from the relay's tunnels (which come from this very process over loopback):
//   - a connection starts unauthenticated; once a request on it carries the token it counts as
//     authenticated, and a flood of strangers no longer touches it;
//   - unauthenticated connections are counted per address (all of loopback as one, an IPv6 host by its
//     /64), and an address at its share makes room by giving up its own oldest connection, so an address
//     can hold only its share;
//   - when the unauthenticated budget is full, a newcomer takes the place of the oldest connection of the
//     address holding the most, as long as that address holds more than the newcomer's: floods from a few
//     addresses cannot lock out another one (the LAN's phone);
//   - the relay's tunnels have a budget of their own and are never counted with other local clients.
// The server cuts a connection that has sent no complete request within a few seconds, so what a flood
// holds it holds briefly.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velkor::net {

// The address a connection is counted under: an IPv4 address as it is (also when written IPv4-mapped),
// every loopback address (127.0.0.0/8, ::1) as "loopback", an IPv6 address by its /64. Text that is no
// address stays as it is.
std::string admission_key(std::string_view address);

enum class ConnectionClass : std::uint8_t { Unauthenticated, Authenticated, Tunnel };

struct AdmissionLimits {
  std::size_t unauthenticated = 64;
  std::size_t unauthenticated_per_address = 16;
  std::size_t authenticated = 128;
  std::size_t tunnels = 64;
};

// Not locked: the server holds its own lock around every call.
class Admission {
 public:
  explicit Admission(AdmissionLimits limits) : limits_(limits) {}

  struct Admitted {
    std::uint64_t id;
    // A connection that gave up its place to this one: the server ends it.
    std::optional<std::uint64_t> evicted;
  };
  // Nothing when refused.
  std::optional<Admitted> admit(const std::string& key, ConnectionClass cls);
  // A request on `id` carried the token: from now on it counts against the authenticated budget. False
  // when that budget is full (the connection stays counted where it was).
  bool authenticate(std::uint64_t id);
  bool authenticated(std::uint64_t id) const;
  // Authenticated, or a tunnel (whose budget strangers cannot reach): given the long wait for a request.
  bool patient(std::uint64_t id) const;
  // The connection ended (one evicted before is forgotten already).
  void release(std::uint64_t id);

  std::size_t open() const { return entries_.size(); }
  std::size_t open(ConnectionClass cls) const { return counts_[static_cast<std::size_t>(cls)]; }

 private:
  struct Entry {
    std::string key;
    ConnectionClass cls;
  };
  void forget(std::map<std::uint64_t, Entry>::iterator it);

  AdmissionLimits limits_;
  std::uint64_t next_ = 0;  // ids grow with age
  std::map<std::uint64_t, Entry> entries_;
  std::map<std::string, std::set<std::uint64_t>> unauthenticated_;  // by key, oldest first
  std::size_t counts_[3] = {0, 0, 0};
};

// The local ports of the connections this process opens to its own phone server (the relay's tunnels):
// each binds 127.0.0.1:0 before it connects and is recorded here for its life, so the server tells it
// from other local clients by its source, 127.0.0.1 and the port. Nobody else can connect from 127.0.0.1
// and a port a socket of this process holds there; from another loopback address (127.0.0.2) anyone can.
class OwnTunnelSources {
 public:
  static OwnTunnelSources& instance();
  void add(std::uint16_t port);
  void remove(std::uint16_t port);
  bool contains(std::uint16_t port) const;

 private:
  mutable std::mutex mutex_;
  std::multiset<std::uint16_t> ports_;
};

}  // namespace velkor::net
