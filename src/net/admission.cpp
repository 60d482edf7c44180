/*
 * Decides which connections a server may hold, with a separate budget for each connection class,
 * and records the local ports of tunnels. Admission hands out an id per connection; the id can
 * later move to the authenticated class and is given up through release. The entries, the
 * per-class counts and the per-key id sets describe the same connections and have to change
 * together, which is why removals go through forget. Admission takes no lock here, so calls on one
 * object must not overlap, while the port registry locks its own mutex.
 */
#include "net/admission.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace velkor::net {

std::string admission_key(std::string_view address) {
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
    return admission_key(out);
  }
  constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (v6 == kLoopback) return "loopback";
  std::fill(v6.begin() + 8, v6.end(), 0);
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, v6.data(), out, sizeof out);
  return fmt::format("{}/64", out);
}

std::optional<Admission::Admitted> Admission::admit(const std::string& key, ConnectionClass cls) {
  auto take = [&](std::optional<std::uint64_t> evicted) {
    const std::uint64_t id = next_++;
    entries_.emplace(id, Entry{key, cls});
    ++counts_[static_cast<std::size_t>(cls)];
    if (cls == ConnectionClass::Unauthenticated) unauthenticated_[key].insert(id);
    return Admitted{id, evicted};
  };
  auto evict_oldest_of = [&](const std::string& victim_key) {
    const std::uint64_t victim = *unauthenticated_.at(victim_key).begin();
    forget(entries_.find(victim));
    return victim;
  };
  switch (cls) {
    case ConnectionClass::Tunnel:
      if (open(cls) >= limits_.tunnels) return std::nullopt;
      return take(std::nullopt);
    case ConnectionClass::Authenticated:
      if (open(cls) >= limits_.authenticated) return std::nullopt;
      return take(std::nullopt);
    case ConnectionClass::Unauthenticated: break;
  }
  // With a per-address limit of 0, the test below would hold for a key without connections, and
  // the eviction would look up a set that does not exist.
  if (limits_.unauthenticated == 0 || limits_.unauthenticated_per_address == 0) return std::nullopt;
  const auto mine = unauthenticated_.find(key);
  const std::size_t held = mine == unauthenticated_.end() ? 0 : mine->second.size();
  // An address at its own limit replaces its oldest connection, so it cannot push out others. The
  // eviction runs before take, which keeps the counts within the limits.
  if (held >= limits_.unauthenticated_per_address) return take(evict_oldest_of(key));
  if (open(cls) < limits_.unauthenticated) return take(std::nullopt);
  auto heaviest = std::max_element(unauthenticated_.begin(), unauthenticated_.end(),
                                   [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  // Evicts only if the heaviest address still holds at least as many as the newcomer afterwards.
  // With 3 held by the newcomer, a heaviest of 5 gives one up and both have 4; a heaviest of 4
  // means refusal.
  if (heaviest == unauthenticated_.end() || heaviest->second.size() <= held + 1) return std::nullopt;
  const std::string victim_key = heaviest->first;
  return take(evict_oldest_of(victim_key));
}

bool Admission::authenticate(std::uint64_t id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.cls != ConnectionClass::Unauthenticated) return it->second.cls == ConnectionClass::Authenticated;
  if (open(ConnectionClass::Authenticated) >= limits_.authenticated) return false;
  // Copied because forget erases the entry. It is inserted again under the same id, so the
  // caller's id stays valid.
  const Entry entry = it->second;
  forget(it);
  entries_.emplace(id, Entry{entry.key, ConnectionClass::Authenticated});
  ++counts_[static_cast<std::size_t>(ConnectionClass::Authenticated)];
  return true;
}

bool Admission::authenticated(std::uint64_t id) const {
  const auto it = entries_.find(id);
  return it != entries_.end() && it->second.cls == ConnectionClass::Authenticated;
}

bool Admission::patient(std::uint64_t id) const {
  const auto it = entries_.find(id);
  return it != entries_.end() && it->second.cls != ConnectionClass::Unauthenticated;
}

// An unknown id is ignored, so a connection that was evicted earlier can still release its id
// without being counted down twice.
void Admission::release(std::uint64_t id) {
  if (auto it = entries_.find(id); it != entries_.end()) forget(it);
}

void Admission::forget(std::map<std::uint64_t, Entry>::iterator it) {
  // This reference points into the map, so the entry itself is erased last.
  const Entry& entry = it->second;
  --counts_[static_cast<std::size_t>(entry.cls)];
  if (entry.cls == ConnectionClass::Unauthenticated) {
    if (auto set = unauthenticated_.find(entry.key); set != unauthenticated_.end()) {
      set->second.erase(it->first);
      if (set->second.empty()) unauthenticated_.erase(set);
    }
  }
  entries_.erase(it);
}

OwnTunnelSources& OwnTunnelSources::instance() {
  // Never destroyed: a tunnel that ends while the process exits still finds it.
  static auto* sources = new OwnTunnelSources;
  return *sources;
}

void OwnTunnelSources::add(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  ports_.insert(port);
}

void OwnTunnelSources::remove(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  // Erases through the iterator, so one call takes out at most one entry for the port.
  if (auto it = ports_.find(port); it != ports_.end()) ports_.erase(it);
}

bool OwnTunnelSources::contains(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  return ports_.contains(port);
}

}  // namespace velkor::net
