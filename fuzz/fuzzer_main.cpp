// The fuzzer of every target: started as fuzz_<name> (a link to this program), it is the fuzzer of that
// target, with libFuzzer's own flags and arguments. Started under another name it lists the targets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "replay_targets.hpp"

namespace {

const velkor::fuzz::ReplayTarget* chosen = nullptr;

const velkor::fuzz::ReplayTarget* target_named(std::string_view program) {
  const auto slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  constexpr std::string_view kPrefix = "fuzz_";
  if (!program.starts_with(kPrefix)) return nullptr;
  program.remove_prefix(kPrefix.size());
  for (std::size_t i = 0; i < velkor::fuzz::kReplayTargetCount; ++i) {
    if (velkor::fuzz::kReplayTargets[i].name == program) return &velkor::fuzz::kReplayTargets[i];
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  chosen = *argc > 0 ? target_named((*argv)[0]) : nullptr;
  if (chosen == nullptr) {
    std::fprintf(stderr, "start this program as fuzz_<target> (a link to it); targets:");
    for (std::size_t i = 0; i < velkor::fuzz::kReplayTargetCount; ++i) {
      std::fprintf(stderr, " %s", velkor::fuzz::kReplayTargets[i].name);
    }
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  return chosen->initialize != nullptr ? chosen->initialize(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return chosen->one_input(data, size); }
