/*
 * Checks the credentials phones present and limits guessing. Token checks and password hashing
 * keep no state of their own, while the throttle and the one-time codes each keep theirs behind a
 * lock and measure time on the injected clock. Nothing here ties the throttle to the password
 * check: the caller has to ask locked_for before verifying and call record_failure after a wrong
 * password.
 */
#include "mobile/auth.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "mobile/config.hpp"

namespace velkor::mobile {

namespace {

// The static runs sodium_init once, even with concurrent first calls, and keeps the outcome,
// failure included. A result of 1 means already initialised, hence the test for >= 0.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

constexpr std::size_t kCodesKept = 256;

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is not secret (every token has 32 digits); the bytes are compared without an early exit.
  if (a.size() != b.size()) return false;
  // Differing bits accumulate, so one mismatch anywhere leaves diff non-zero: 'a' ^ 'c' sets 0x02
  // and no later byte can clear it.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The cast makes bytes from 0x80 up compare as large values even where char is signed, so they
// fail the upper bound. An empty value passes; token_valid refuses it later.
bool is_visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

// Only one source is ever compared. A header with disallowed bytes falls through to the query, but
// a well-formed header that is wrong or empty settles the answer, whatever the other sources hold.
bool token_valid(const PresentedToken& presented, const RwLocked<std::string>& access_token) {
  std::optional<std::string> offered;
  if (presented.header && is_visible_header_value(*presented.header)) {
    offered = presented.header;
  } else if (presented.query) {
    offered = presented.query;
  } else if (presented.subprotocol) {
    offered = presented.subprotocol;
  }
  if (!offered || offered->empty()) return false;
  std::string current = *access_token.read();
  return !current.empty() && constant_time_equal(*offered, current);
}

// Length counts bytes and only ASCII letters and digits satisfy the mix: "abc1" is too short,
// "abcdef" is weak, "abc123" passes.
std::optional<std::string> password_rule_error(std::string_view password) {
  if (password.size() < kPasswordMinBytes) return render(TextCode::PhonePasswordTooShort);
  const bool letter = std::any_of(password.begin(), password.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  const bool digit = std::any_of(password.begin(), password.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!letter || !digit) return render(TextCode::PhonePasswordWeak);
  return std::nullopt;
}

std::expected<std::string, std::string> hash_password(std::string_view password) {
  if (!sodium_ready()) return std::unexpected(render(TextCode::PhonePasswordHashNoSodium));
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str(out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return std::unexpected(render(TextCode::PhonePasswordHashNoMemory));
  }
  // The library writes a NUL-terminated text holding the salt and cost parameters, so no separate
  // salt is stored. The salt is random: hashing the same password again gives a different text,
  // and only verify_password can compare them.
  return std::string(out.data());
}

PasswordMatch verify_password(std::string_view password, std::string_view stored) {
  if (stored.starts_with("$argon2")) {
    if (!sodium_ready() || stored.size() >= crypto_pwhash_STRBYTES) return PasswordMatch::No;
    // The library needs a NUL-terminated text, which a string_view does not promise.
    std::string text(stored);
    return crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0 ? PasswordMatch::Yes
                                                                                       : PasswordMatch::No;
  }
  const auto colon = stored.find(':');
  // Splits at the first colon and needs text on both sides, so ":abc" and "abc:" never match.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == stored.size()) return PasswordMatch::No;
  const auto salt = stored.substr(0, colon);
  const auto digest = stored.substr(colon + 1);
  if (!sodium_ready()) return PasswordMatch::No;
  std::string input;
  input.reserve(salt.size() + 1 + password.size());
  input.append(salt).append(":").append(password);
  // The hashed input is "<salt>:<password>". The computed digest is lowercase hex, so a stored
  // digest in upper case does not match.
  return constant_time_equal(sha256_hex(input), digest) ? PasswordMatch::YesButLegacy : PasswordMatch::No;
}

// The server-wide lock is tested before the address's own. Callers must test whether a value is
// present, not whether it is above zero: with 0.4 s left the answer is 0 and the address is still
// locked out.
std::optional<std::int64_t> PairThrottle::locked_for(const std::string& address) {
  const auto now = clock_->now();
  auto state = state_.lock();
  auto left = [&](Clock::Steady::time_point until) {
    return std::chrono::duration_cast<std::chrono::seconds>(until - now).count();
  };
  if (state->server_locked_until) {
    if (now < *state->server_locked_until) return left(*state->server_locked_until);
    state->server_locked_until.reset();
  }
  auto& entries = state->entries;
  auto it = entries.find(address);
  if (it == entries.end() || !it->second.locked_until) return std::nullopt;
  if (now < *it->second.locked_until) return left(*it->second.locked_until);
  it->second.failures = 0;
  it->second.locked_until.reset();
  return std::nullopt;
}

void PairThrottle::record_failure(const std::string& address) {
  const auto now = clock_->now();
  auto state = state_.lock();
  auto& recent = state->server_failures;
  while (!recent.empty() && recent.front() + kPairLockout <= now) recent.pop_front();
  recent.push_back(now);
  // With the default limit of 20, four addresses failing five times each within 60 s lock everyone
  // out. Clearing the list makes the next server lock need a full new set of failures.
  if (recent.size() >= server_max_failures_) {
    state->server_locked_until = now + kPairLockout;
    recent.clear();
  }
  auto& entries = state->entries;
  if (entries.size() >= kPairThrottleAddresses && !entries.contains(address)) {
    // Drop the entry touched longest ago that is not locked out; a flood of addresses cannot grow the map.
    auto victim = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // Evicting a locked entry would end its lockout early, so those are passed over.
      if (it->second.locked_until && now < *it->second.locked_until) continue;
      if (victim == entries.end() || it->second.touched < victim->second.touched) victim = it;
    }
    // Every remembered address is locked out, so the new one gets no entry; its failure has
    // already counted towards the server limit above.
    if (victim == entries.end()) return;
    entries.erase(victim);
  }
  auto& entry = entries[address];
  entry.touched = now;
  // The fifth failure starts the lockout and returns the count to zero, so another five are needed
  // to set it again.
  if (++entry.failures >= kPairMaxFailures) {
    entry.locked_until = now + kPairLockout;
    entry.failures = 0;
  }
}

std::string PairCodes::issue() {
  const auto now = clock_->now();
  std::string code = generate_token();
  auto codes = codes_.lock();
  // Expired codes go first so they do not use up the cap. If 256 live ones remain, the loop below
  // drops the first in key order, which for random codes is unrelated to age.
  std::erase_if(*codes, [&](const auto& kv) { return kv.second <= now; });
  while (codes->size() >= kCodesKept) codes->erase(codes->begin());
  (*codes)[code] = now + kPairCodeLifetime;
  return code;
}

bool PairCodes::redeem(const std::string& code) {
  const auto now = clock_->now();
  auto codes = codes_.lock();
  auto it = codes->find(code);
  if (it == codes->end()) return false;
  // Read the expiry before erasing, which invalidates the iterator. Lookup and erase share one
  // lock, so two requests with the same code cannot both succeed.
  const bool live = now < it->second;
  codes->erase(it);
  return live;
}

}  // namespace velkor::mobile
