#pragma once
// Diagnostics for failed outbound requests: a resolver that remembers its latest lookup (how long it took,
// which address families came back, how it failed) and the one-line summary the transports log.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/locked.hpp"

namespace velkor::net {

inline constexpr std::size_t kDiagHostChars = 64;
inline constexpr std::size_t kDiagChainChars = 240;
inline constexpr std::size_t kDiagLineChars = 300;
inline constexpr std::size_t kDiagChainMessages = 4;
inline constexpr std::size_t kDiagAddrsPerFamily = 2;

struct ResolutionRecord {
  std::uint64_t elapsed_ms = 0;
  std::string host;
  std::vector<std::string> ipv4_addrs;  // in the order the resolver returned them
  std::vector<std::string> ipv6_addrs;
  std::optional<std::string> error;  // the lookup failure; absent on success
  bool operator==(const ResolutionRecord&) const = default;
};

using ResolutionSlot = Locked<std::optional<ResolutionRecord>>;

// Replaces the slot's record (a poisoned slot is taken over).
void store_latest(ResolutionSlot& slot, ResolutionRecord record);

// One per HTTP client: the client resolves through it and the owner reads last() after a failure. The slot
// holds whichever lookup completed last, possibly for another host than the failed request's.
class DiagResolver {
 public:
  static std::shared_ptr<DiagResolver> new_arc();

  // Looks `host` up with the operating system's resolver (port 0) and records the outcome. Answers every
  // address in the resolver's order, or the failure. The lookup is abandoned (and recorded as failed) when
  // `timeout` passes or `stop` is requested; it then finishes in the background without touching the resolver.
  [[nodiscard]] Result<std::vector<std::string>> resolve(std::string_view host, std::chrono::milliseconds timeout,
                                           std::stop_token stop = {});

  std::optional<ResolutionRecord> last() const;
  ResolutionSlot& slot() { return slot_; }

 private:
  DiagResolver() = default;
  mutable ResolutionSlot slot_;
};

// The URL's host, or "unknown" when the text is not a URL or has none.
std::string host_of(std::string_view url);
// An error and its causes, outermost first, on one line: at most 4 non-empty texts joined by ": ", line
// breaks turned into spaces, cut to 240 characters.
std::string error_chain(std::span<const std::string> chain);
// The text when it has at most `max` characters, else its first max-3 characters and "..." (or just the
// first `max` characters when max is 3 or less).
std::string truncate_chars(std::string_view text, std::size_t max);
// "v4=2[1.2.3.4,5.6.7.8]": the label, the count and, when `show`, the first two addresses.
std::string family_segment(std::string_view label, std::span<const std::string> addrs, bool show);
// One diagnostic line of about 300 characters at most for a failed request:
// [net] host=... dns=12ms v6=0 v4=1[1.2.3.4] class=connect attempt=1/3 elapsed=40ms chain="..." hint=...
std::string format_diag(std::string_view host, const std::optional<ResolutionRecord>& record,
                        std::string_view error_class, std::string_view chain, std::uint64_t elapsed_ms,
                        std::uint32_t attempt, std::uint32_t max_attempts);

}  // namespace velkor::net
