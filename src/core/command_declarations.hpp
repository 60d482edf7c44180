#pragma once
// The declaration of every command the pages may call: its name, the area that answers it, the arguments it
// reads, the answer it gives and whether the program answers it yet. Each area declares its commands in a
// .commands file beside the source that registers them; the build writes their union, sorted, into
// core/command_list.gen.inc (scripts/gen-command-list.py, run by cmake; a name declared twice fails it with
// both places). A registration names its command by a declared name and is refused at compile time
// otherwise (core/command_registry.hpp, DeclaredCommand); the page's command types are generated from the
// list (velkor_command_types_gen writes commands.gen.ts), and a page calling a name outside it is refused.
// Light on purpose: every command area includes it.

#include <cstddef>
#include <iterator>
#include <string_view>

namespace velkor {

// How the program answers a command: through the registry (built), not yet (a declared command no area
// registers answers the shell's "not found" text; the page's types mark it so no page calls it
// unknowingly), or in the window shell itself, which acts on the window that sent the call.
enum class CommandState { Built, NotBuilt, Window };

struct CommandSurfaceEntry {
  std::string_view name;
  // The area that answers the command, by its number in the system overview.
  int owner = 0;
  // "key: type, [optionalKey: type], ..." in reading order; empty when the command reads no argument.
  std::string_view arguments;
  // Context values the handler receives besides its arguments: "state", "handle", "window".
  std::string_view context;
  // The answer in the same notation as one argument's type ("text", "bool", "list of text", a record's
  // name); empty when the answer's shape is not declared (the page reads it as unknown JSON), "null" when
  // the command answers nothing.
  std::string_view answer = {};
  CommandState state = CommandState::Built;
  // The handler still builds its answer as JSON by hand ("answer by hand" in its .commands line), so the
  // compiler cannot hold it to the declared answer. A mark only shrinks: a typed handler of a marked
  // command, or a hand-built answer of an unmarked one, fails to compile.
  bool answer_by_hand = false;
};

namespace command_list {

// Owner numbers follow the system overview: 3 providers, 5 sessions, 8 tools, 11 message submission, 13 run
// control, 14 session shelf, 21 memory, 22 knowledge and skills, 23 MCP, 30 chat-agent steps, 31 workflow
// commands, 33 traces, 38 browser, 39 desktop decisions, 40 desktop client, 42 dictionary OCR, 47 model
// configuration, 48 configuration editing, 49 preferences, 50 provider sign-in, 51 external agents, 53 phone
// server, 55 relay, 56 plugin apps, 57 speech, 58 media, 59 toolbar and small modules.
// The fifth member is the answer (empty: not declared, read as unknown JSON); kNotBuilt marks a command no
// area registers yet ("not built" in its .commands line), kWindow one the window shell answers itself
// ("window"); kAnswerByHand a built command whose handler still writes its answer as JSON by hand ("answer
// by hand").
constexpr auto kBuilt = CommandState::Built;
constexpr auto kNotBuilt = CommandState::NotBuilt;
constexpr auto kWindow = CommandState::Window;
constexpr bool kAnswerByHand = true;
inline constexpr CommandSurfaceEntry kSurface[] = {
#include "core/command_list.gen.inc"
};

constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < std::size(kSurface); ++i) {
    if (!(kSurface[i - 1].name < kSurface[i].name)) return false;
  }
  return true;
}
static_assert(sorted_and_unique(), "the command list must stay sorted by name with no name twice");

inline constexpr std::size_t kNotFound = std::size(kSurface);

// The index of the entry of exactly this name (byte for byte); kNotFound for any other. Usable at compile
// time, where it is an index rather than a pointer: with the undefined-behaviour sanitizer GCC 12 no longer
// takes a pointer's comparison with null as a constant.
constexpr std::size_t index_of(std::string_view name) {
  std::size_t low = 0;
  std::size_t high = std::size(kSurface);
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (kSurface[mid].name < name) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < std::size(kSurface) && kSurface[low].name == name ? low : kNotFound;
}

// The entry of exactly this name; null for any other.
inline const CommandSurfaceEntry* find(std::string_view name) {
  const auto at = index_of(name);
  return at == kNotFound ? nullptr : &kSurface[at];
}

}  // namespace command_list

}  // namespace velkor
