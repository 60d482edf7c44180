// The hook configuration file (hooks.yaml): any text gives a configuration or an error text, never a crash
// or an exception; reading is deterministic, every script path is anchored, and an error is never empty.

#include "fuzz_check.hpp"
#include "hooks/hook_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view text = fuzz::as_text(data, size);
  const auto first = hooks::parse_hook_config(text, "/hooks");
  const auto second = hooks::parse_hook_config(text, "/hooks");
  FUZZ_CHECK(first.has_value() == second.has_value(), "the same text read two ways");
  if (first) {
    for (const auto* script : {&first->pre_tool_call, &first->post_tool_call, &first->session_start, &first->session_end}) {
      FUZZ_CHECK(!*script || (*script)->is_absolute(), "a script path left relative");
    }
    FUZZ_CHECK(first->timeout.count() >= 1 && first->timeout <= hooks::kMaxHookTimeout, "a time limit out of range");
    FUZZ_CHECK(first->pre_tool_call == second->pre_tool_call && first->timeout == second->timeout, "read two ways");
  } else {
    FUZZ_CHECK(!first.error().to_string().empty(), "an empty error text");
  }
  return 0;
}
