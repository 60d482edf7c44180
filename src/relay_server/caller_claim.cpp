#include "relay_server/caller_claim.hpp"

#include <vector>

#include "net/url.hpp"
#include "relay_server/registry.hpp"
#include "utils/ascii.hpp"

namespace velkor::relay_server {

namespace {

std::optional<std::string> percent_decoded(std::string_view text) { return net::percent_decode(text, true); }

// Calls `each(name, value)` for every "name=value" piece of a query or form text, undecoded.
template <typename Each>
void for_each_pair(std::string_view text, Each&& each) {
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    const auto eq = piece.find('=');
    each(piece.substr(0, eq), eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
}

std::optional<std::string> pair_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  bool done = false;
  for_each_pair(text, [&](std::string_view name, std::string_view value) {
    if (done) return;
    auto decoded = percent_decoded(name);
    if (!decoded || *decoded != key) return;
    done = true;
    found = percent_decoded(value);
  });
  return found;
}

std::string_view query_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The "name=value" pairs of every Cookie field, in order.
std::vector<std::pair<std::string, std::string>> cookies_of(const net::HttpHead& head) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : head.fields) {
    if (!ascii::iequals(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      const std::string_view piece = trim(rest.substr(0, semi));
      if (!piece.empty()) {
        const auto eq = piece.find('=');
        out.emplace_back(std::string(trim(piece.substr(0, eq))),
                         eq == std::string_view::npos ? std::string() : std::string(trim(piece.substr(eq + 1))));
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return out;
}

std::optional<std::string> valid_device(std::optional<std::string> id) {
  if (id && valid_device_id(*id)) return id;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  return pair_value(query_of(target), key);
}

std::optional<std::string> form_value(std::string_view body, std::string_view key) { return pair_value(body, key); }

std::string without_query_key(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string kept;
  std::string_view rest = target.substr(q + 1);
  // Each piece kept as it was written; only the name is decoded, to be compared.
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto name = percent_decoded(piece.substr(0, piece.find('=')));
    if (!name || *name != key) {
      if (!kept.empty()) kept += '&';
      kept += piece;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  std::string out(target.substr(0, q));
  if (!kept.empty()) out += "?" + kept;
  return out;
}

bool is_navigation(const net::HttpHead& head) {
  if (head.method != "GET") return false;
  if (const auto* mode = head.field("Sec-Fetch-Mode")) return *mode == "navigate";
  const auto* accept = head.field("Accept");
  return accept != nullptr && accept->find("text/html") != std::string::npos;
}

CallerClaim read_claim(const net::HttpHead& head) {
  CallerClaim claim;
  const std::string_view path = head.path();
  if (path.starts_with("/d/")) {
    const std::string_view rest = path.substr(3);
    claim.device = valid_device(std::string(rest.substr(0, rest.find('/'))));
  }
  if (!claim.device) {
    if (const auto* named = head.field(kDeviceHeader)) claim.device = valid_device(std::string(trim(*named)));
  }
  if (!claim.device) claim.device = valid_device(query_value(head.target, "device"));
  if (!claim.device) claim.device = valid_device(query_value(head.target, "device_id"));
  const auto cookies = cookies_of(head);
  if (!claim.device) {
    std::optional<std::string> only;
    std::size_t count = 0;
    for (const auto& [name, value] : cookies) {
      if (!name.starts_with(kCallerCookiePrefix)) continue;
      const std::string id = name.substr(kCallerCookiePrefix.size());
      if (only && *only == id) continue;
      only = id;
      ++count;
    }
    if (count == 1) claim.device = valid_device(only);
  }
  if (const auto* token = head.field(kCallerHeader)) {
    claim.token = std::string(trim(*token));
    claim.from = CallerClaim::From::Header;
  }
  if (claim.device) {
    const std::string own = std::string(kCallerCookiePrefix) + *claim.device;
    for (const auto& [name, value] : cookies) {
      if (name != own) continue;
      claim.cookie_for_device = true;
      if (!claim.token) {
        claim.token = value;
        claim.from = CallerClaim::From::Cookie;
      }
      break;
    }
  }
  if (!claim.token) {
    if (auto token = query_value(head.target, kCallerQuery)) {
      claim.token = std::move(*token);
      claim.from = CallerClaim::From::Query;
    }
  }
  return claim;
}

net::HttpHead forwarded_head(net::HttpHead head) {
  std::string kept;
  for (const auto& [name, value] : cookies_of(head)) {
    if (name.starts_with(kCallerCookiePrefix)) continue;
    if (!kept.empty()) kept += "; ";
    kept += name;
    kept += '=';
    kept += value;
  }
  head.erase("Cookie");
  if (!kept.empty()) head.fields.emplace_back("Cookie", kept);
  head.erase(kCallerHeader);
  head.target = without_query_key(head.target, kCallerQuery);
  return head;
}

std::string caller_cookie(std::string_view device, std::string_view token, bool secure) {
  return std::string(kCallerCookiePrefix) + std::string(device) + "=" + std::string(token) +
         "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : "");
}

std::string forget_caller_cookie(std::string_view device, bool secure) {
  return std::string(kCallerCookiePrefix) + std::string(device) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax" +
         (secure ? "; Secure" : "");
}

}  // namespace velkor::relay_server
