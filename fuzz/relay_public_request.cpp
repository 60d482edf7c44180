// What a phone sends the relay's public side: the request's framing however the bytes are cut, the device and
// caller token read from its head, and the head the device is given, which reads back as a head with none of
// the relay's credentials left in it.

#include <string>

#include "fuzz_check.hpp"
#include "net/http_framing.hpp"
#include "relay_server/caller_claim.hpp"
#include "relay_server/registry.hpp"

namespace relay_public_request_fuzz {

using velkor::net::HttpFramer;

struct Read {
  std::size_t taken = 0;
  bool head = false;
  bool done = false;
  std::optional<velkor::net::FramingError> error;
  velkor::net::HttpHead parsed;
};

// The stream fed as a server reads it: pieces of `piece` bytes, what is not taken given again with the next.
Read frame(std::string_view stream, std::size_t piece) {
  HttpFramer framer(HttpFramer::Side::Request, 4096, 65536);
  Read out;
  std::string held;
  for (std::size_t at = 0; at < stream.size() && !out.done; at += piece) {
    held += stream.substr(at, piece);
    for (;;) {
      auto taken = framer.feed(held);
      if (!taken) {
        out.error = taken.error();
        return out;
      }
      out.taken += *taken;
      held.erase(0, *taken);
      if (framer.done() || *taken == 0 || held.empty()) break;
    }
    out.done = framer.done();
  }
  out.head = framer.head_done();
  if (out.head) out.parsed = framer.head();
  return out;
}

}  // namespace relay_public_request_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::relay_server;
  auto input = velkor::fuzz::as_text(data, size);
  const std::size_t piece = 1 + velkor::fuzz::take_choice(input) % 32;
  const auto whole = relay_public_request_fuzz::frame(input, std::max<std::size_t>(input.size(), 1));
  const auto cut = relay_public_request_fuzz::frame(input, piece);
  // A head that never ends may be refused as soon as its bytes show it is no HTTP, or only at its limit
  // (the bound on its time ends it otherwise): that depends on how much came at once. Any other outcome
  // does not.
  FUZZ_CHECK(whole.error == cut.error || (!whole.head && !cut.head), "the framing depends on how the stream is cut");
  FUZZ_CHECK(whole.done == cut.done && (!whole.done || whole.taken == cut.taken), "a message ends elsewhere when cut");
  if (!whole.head) return 0;
  const auto& head = whole.parsed;
  const auto claim = read_claim(head);
  FUZZ_CHECK(!claim.device || valid_device_id(*claim.device), "a device id outside the alphabet");
  FUZZ_CHECK(claim.token.has_value() == (claim.from != CallerClaim::From::None), "a token without its source");
  (void)is_navigation(head);
  const auto forwarded = forwarded_head(head);
  const auto again = relay_public_request_fuzz::frame(velkor::net::render_head(forwarded), 4096);
  if (again.head) {
    const auto left = read_claim(again.parsed);
    FUZZ_CHECK(left.from != CallerClaim::From::Header && left.from != CallerClaim::From::Cookie,
               "a caller credential reaches the device");
    FUZZ_CHECK(!query_value(again.parsed.target, kCallerQuery), "the caller token stays in the address");
  }
  (void)form_value(input, kCallerQuery);
  (void)without_query_key(input, "device");
  return 0;
}
