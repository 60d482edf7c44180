// Plays saved inputs through a fuzz target without libFuzzer, so the test build (GCC, sanitizers) checks
// every corpus file on each run and an input that once failed stays fixed. The first argument names the
// target; the others are files or folders (every regular file in a folder, in name order).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "replay_targets.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  using velkor::fuzz::kReplayTargetCount;
  using velkor::fuzz::kReplayTargets;
  const velkor::fuzz::ReplayTarget* target = nullptr;
  if (argc >= 2) {
    for (std::size_t i = 0; i < kReplayTargetCount; ++i) {
      if (std::string_view(kReplayTargets[i].name) == argv[1]) target = &kReplayTargets[i];
    }
  }
  if (target == nullptr) {
    std::fprintf(stderr, "usage: velkor_fuzz_replay <target> <file or folder>...; targets:");
    for (std::size_t i = 0; i < kReplayTargetCount; ++i) std::fprintf(stderr, " %s", kReplayTargets[i].name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  // The target sees its own name as the program name, as a fuzzer of its own would.
  argv[1] = argv[0];
  --argc;
  ++argv;
  if (target->initialize != nullptr) target->initialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& entry : fs::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "replay: %s is neither a file nor a folder\n", argv[i]);
      return 2;
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      return 2;
    }
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.filename().c_str(), bytes.size());
    target->one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
