// What a browser writes on its DevTools pipe: the messages do not depend on how the pipe cut the bytes. The
// input is read whole and again in reads whose lengths come from its first bytes, under a bound on a
// message small enough for fuzzing inputs to cross (taken from a byte too). Both give the messages the input
// holds between its NUL bytes, in order and without a NUL in them, each with its padding after it, up to the
// first message past the bound, which is refused and ends the reading; the bytes after the last NUL are
// what is left pending.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "browser/pipe_framing.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::size_t kPadding = 16;

struct Read {
  std::vector<std::string> messages;
  bool refused = false;
  std::size_t pending = 0;

  bool operator==(const Read&) const = default;
};

Read read(std::string_view input, std::size_t bound, std::string_view lengths) {
  velkor::browser::PipeFraming framing(bound);
  Read out;
  std::size_t turn = 0;
  while (!input.empty()) {
    std::size_t n = input.size();
    if (!lengths.empty()) n = std::min<std::size_t>(n, 1 + static_cast<unsigned char>(lengths[turn++ % lengths.size()]) % 32);
    framing.feed(input.substr(0, n));
    input.remove_prefix(n);
    for (;;) {
      auto next = framing.next(kPadding);
      if (!next) {
        out.refused = true;
        FUZZ_CHECK(!framing.next(kPadding).has_value(), "a refused reading went on");
        return out;
      }
      if (!*next) break;
      const auto& message = **next;
      FUZZ_CHECK(message.text.find('\0') == std::string_view::npos, "a message holds a NUL");
      FUZZ_CHECK(message.text.size() <= bound, "a message past the bound came out");
      FUZZ_CHECK(message.capacity >= message.text.size() + kPadding, "a message without its padding");
      out.messages.emplace_back(message.text);
    }
  }
  out.pending = framing.pending();
  return out;
}

// The messages as the input holds them, found without the framing.
Read expected(std::string_view input, std::size_t bound) {
  Read out;
  for (;;) {
    const auto end = input.find('\0');
    if (end == std::string_view::npos) {
      out.refused = input.size() > bound;
      if (!out.refused) out.pending = input.size();
      return out;
    }
    if (end > bound) {
      out.refused = true;
      return out;
    }
    out.messages.emplace_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = velkor::fuzz::as_text(data, size);
  const std::size_t bound = velkor::fuzz::take_choice(input) % 64;
  const std::size_t count = velkor::fuzz::take_choice(input) % 8;
  const std::string_view lengths = input.substr(0, std::min(count, input.size()));
  input.remove_prefix(lengths.size());

  const Read want = expected(input, bound);
  FUZZ_CHECK(read(input, bound, {}) == want, "the whole input read other messages than it holds");
  FUZZ_CHECK(read(input, bound, lengths) == want, "the messages depend on where the reads cut the input");
  return 0;
}
