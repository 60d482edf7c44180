/*
 * Resolves host names under a deadline and a stop request, and condenses a network failure into
 * one line of text. resolve runs the system resolver on a detached thread, waits on state shared
 * with that thread, and replaces the record in slot_ on success and failure alike. last copies
 * that record out, in the form format_diag takes beside the error's class, chain and attempt
 * counts. The text helpers below it flatten line breaks and shorten by characters, keeping the
 * result on one line.
 */
#include "net/net_diag.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "utils/ascii.hpp"
#include "utils/utf8.hpp"

namespace velkor::net {
namespace {

using Steady = std::chrono::steady_clock;

struct Lookup {
  std::vector<std::string> addrs;  // in the resolver's order
  // Parallel to addrs: entry i is the address family of addrs[i], so both must grow together.
  std::vector<int> families;
  std::optional<std::string> error;
};

Lookup lookup_blocking(const std::string& host) {
  Lookup out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, which has to be read before another call changes it.
    out.error = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc));
    return out;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) addr = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6) addr = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    // Entries of other families, or ones that cannot be printed, are skipped, so a successful
    // lookup may still give an empty list.
    if (addr == nullptr || ::inet_ntop(ai->ai_family, addr, text, sizeof text) == nullptr) continue;
    out.addrs.emplace_back(text);
    out.families.push_back(ai->ai_family);
  }
  ::freeaddrinfo(list);
  return out;
}

// Shared between a waiting caller and the lookup thread, so an abandoned lookup can finish on its own.
struct PendingLookup {
  std::mutex mutex;
  // The _any variant is needed because its waits accept a stop token.
  std::condition_variable_any done_cv;
  bool done = false;
  Lookup result;
};

// Replaces character by character, so "\r\n" becomes two spaces and the length stays the same.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

void store_latest(ResolutionSlot& slot, ResolutionRecord record) { *slot.lock() = std::move(record); }

std::shared_ptr<DiagResolver> DiagResolver::new_arc() { return std::shared_ptr<DiagResolver>(new DiagResolver()); }

std::optional<ResolutionRecord> DiagResolver::last() const { return *slot_.lock(); }

Result<std::vector<std::string>> DiagResolver::resolve(std::string_view host, std::chrono::milliseconds timeout,
                                                       std::stop_token stop) {
  const auto start = Steady::now();
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
  };
  auto record_failure = [&](std::string message) -> Result<std::vector<std::string>> {
    // The message is copied into the record first, since the next line moves it into the returned
    // error.
    store_latest(slot_, ResolutionRecord{elapsed_ms(), std::string(host), {}, {}, message});
    return fail(VelkorError::io(std::move(message)));
  };

  // A request that is already stopped starts no thread, yet still leaves a failure record.
  if (stop.stop_requested()) return record_failure("lookup cancelled");
  auto pending = std::make_shared<PendingLookup>();
  try {
    // getaddrinfo cannot be interrupted; a thread of its own lets the caller stop waiting for it.
    std::thread([pending, name = std::string(host)] {
      // Runs outside the lock, so the caller can wake at its deadline and take the mutex while the
      // resolver is still blocked.
      Lookup result = lookup_blocking(name);
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
      pending->done = true;
      pending->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // Thrown when the system cannot start another thread; it is reported like any other failed
    // lookup.
    return record_failure(std::string("could not start the lookup: ") + e.what());
  }

  // Counted from `start`, so the time spent starting the thread uses up part of the timeout.
  const auto deadline = start + timeout;
  std::unique_lock lock(pending->mutex);
  // Woken by the answer, the deadline or the stop request itself.
  pending->done_cv.wait_until(lock, stop, deadline, [&] { return pending->done; });
  // `done` is checked before the stop request, so an answer that is already there wins over a
  // simultaneous stop or deadline.
  if (!pending->done) {
    if (stop.stop_requested()) return record_failure("lookup cancelled");
    return record_failure("lookup timed out after " + std::to_string(timeout.count()) + " ms");
  }
  Lookup result = std::move(pending->result);
  lock.unlock();

  if (result.error) return record_failure(*result.error);
  ResolutionRecord record{elapsed_ms(), std::string(host), {}, {}, std::nullopt};
  // Only the record is split by family; the returned list keeps the resolver's mixed order.
  for (std::size_t i = 0; i < result.addrs.size(); ++i)
    (result.families[i] == AF_INET ? record.ipv4_addrs : record.ipv6_addrs).push_back(result.addrs[i]);
  store_latest(slot_, std::move(record));
  return std::move(result.addrs);
}

// Gives "unknown" when the handle cannot be made, the URL does not parse or it has no host.
// "example.com/x" has no scheme and is refused, while an unfamiliar scheme is accepted by the
// flag.
std::string host_of(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "unknown";
  std::string out = "unknown";
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && host[0] != '\0') {
    out = ascii::lower(host);
  }
  // Reached on failure too: curl_free accepts null.
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t max) {
  if (char_count(text) <= max) return std::string(text);
  // The dots count towards the limit: 12 characters with max 10 become the first 7 plus "...". At
  // 3 or less there is no room for text beside them, so it is simply cut.
  if (max > 3) return std::string(take_chars(text, max - 3)) + "...";
  return std::string(take_chars(text, max));
}

std::string error_chain(std::span<const std::string> chain) {
  std::string out;
  std::size_t taken = 0;
  for (const auto& message : chain) {
    if (taken == kDiagChainMessages) break;
    std::string text = one_line(message);
    // Empty messages are skipped without using up one of the kDiagChainMessages places or adding a
    // separator.
    if (text.empty()) continue;
    if (taken > 0) out += ": ";
    out += text;
    ++taken;
  }
  return truncate_chars(out, kDiagChainChars);
}

std::string family_segment(std::string_view label, std::span<const std::string> addrs, bool show) {
  // The count covers all addresses, even when the bracketed list is hidden or stops at
  // kDiagAddrsPerFamily.
  std::string out = std::string(label) + "=" + std::to_string(addrs.size());
  if (show && !addrs.empty()) {
    out += "[";
    for (std::size_t i = 0; i < addrs.size() && i < kDiagAddrsPerFamily; ++i) {
      if (i > 0) out += ",";
      out += addrs[i];
    }
    out += "]";
  }
  return out;
}

std::string format_diag(std::string_view host, const std::optional<ResolutionRecord>& record,
                        std::string_view error_class, std::string_view chain, std::uint64_t elapsed_ms,
                        std::uint32_t attempt, std::uint32_t max_attempts) {
  std::string dns = "not-resolved";
  std::string hint;
  // Lets v4 and v6 refer to an empty list when there is no record, without copying the lists when
  // there is one.
  static const std::vector<std::string> kNone;
  const auto& v4 = record ? record->ipv4_addrs : kNone;
  const auto& v6 = record ? record->ipv6_addrs : kNone;
  if (record) {
    dns = std::to_string(record->elapsed_ms) + "ms";
    if (!record->host.empty() && !ascii::iequals(record->host, host))
      dns.append("@").append(truncate_chars(record->host, kDiagHostChars));
    // A failed lookup has no addresses either, so it is tested first. An error-free record with
    // both lists empty gets no hint.
    if (record->error) hint = " hint=DNS 解析失败";
    else if (v4.empty() && !v6.empty()) hint = " hint=仅解析到 IPv6（无 A 记录）";
    else if (!v4.empty() && v6.empty()) hint = " hint=仅解析到 IPv4（无 AAAA 记录）";
  }
  const std::string chain_text = truncate_chars(one_line(chain), kDiagChainChars);
  auto head = [&](bool show) {
    return "[net] host=" + truncate_chars(host, kDiagHostChars) + " dns=" + dns + " " +
           family_segment("v6", v6, show) + " " + family_segment("v4", v4, show) + " class=" +
           std::string(error_class) + " attempt=" + std::to_string(attempt) + "/" + std::to_string(max_attempts) +
           " elapsed=" + std::to_string(elapsed_ms) + "ms";
  };

  std::string line = head(true) + " chain=\"" + chain_text + "\"" + hint;
  if (char_count(line) <= kDiagLineChars) return line;

  // Too long: drop the address lists first, then shorten the chain to what is left of the budget (9 is the
  // fixed " chain=" and the two quotes).
  std::string short_head = head(false);
  const std::size_t fixed = char_count(short_head) + char_count(hint) + 9;
  // The comparison keeps the unsigned subtraction from wrapping. A short head of 100 characters
  // and no hint make fixed 109, leaving kDiagLineChars - 109 for the chain; a budget of 0 leaves
  // empty quotes.
  const std::size_t budget = fixed >= kDiagLineChars ? 0 : std::min(kDiagLineChars - fixed, kDiagChainChars);
  return short_head + " chain=\"" + truncate_chars(chain_text, budget) + "\"" + hint;
}

}  // namespace velkor::net
