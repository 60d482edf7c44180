// Plays saved inputs through fuzz targets without libFuzzer, so the test build (GCC, sanitizers) checks
// every corpus file on each run and an input that once failed stays fixed.
//   velkor_fuzz_replay <target> <file or folder>...   one target over the files and folders named
//   velkor_fuzz_replay --corpora <root> <target>...   each target over its corpus folder <root>/<target>,
//                                                     one after another in this one process
// A folder stands for every regular file in it, in name order. The second form is how the suite replays a
// batch: a sanitizer-instrumented program spends most of a short replay starting up and checking for leaks
// at exit, so one process per target made that start-up the bulk of the replays' time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "replay_targets.hpp"

namespace fs = std::filesystem;

namespace {

using velkor::fuzz::ReplayTarget;

const ReplayTarget* find_target(std::string_view name) {
  for (std::size_t i = 0; i < velkor::fuzz::kReplayTargetCount; ++i) {
    if (velkor::fuzz::kReplayTargets[i].name == name) return &velkor::fuzz::kReplayTargets[i];
  }
  return nullptr;
}

int usage() {
  std::fprintf(stderr,
               "usage: velkor_fuzz_replay <target> <file or folder>...\n"
               "       velkor_fuzz_replay --corpora <root> <target>...\ntargets:");
  for (std::size_t i = 0; i < velkor::fuzz::kReplayTargetCount; ++i) {
    std::fprintf(stderr, " %s", velkor::fuzz::kReplayTargets[i].name);
  }
  std::fprintf(stderr, "\n");
  return 2;
}

// Plays every input under `paths` through `target`; 0 when all were played, 2 when an input cannot be read
// (a fault of the target itself stops the process through the sanitizers).
int replay(const ReplayTarget& target, const std::vector<fs::path>& paths) {
  std::vector<fs::path> inputs;
  for (const auto& arg : paths) {
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& entry : fs::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "replay %s: %s is neither a file nor a folder\n", target.name, arg.c_str());
      return 2;
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "replay %s: no inputs\n", target.name);
    return 2;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "replay %s: cannot read %s\n", target.name, path.c_str());
      return 2;
    }
    std::fprintf(stderr, "replay %s: %s (%zu bytes)\n", target.name, path.filename().c_str(), bytes.size());
    target.one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replay %s: replayed %zu inputs\n", target.name, inputs.size());
  return 0;
}

// The target sees its own name as the program name, as a fuzzer of its own would.
void initialize(const ReplayTarget& target, char* program) {
  if (target.initialize == nullptr) return;
  char* args[] = {program, nullptr};
  int argc = 1;
  char** argv = args;
  target.initialize(&argc, &argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--corpora") == 0) {
    const fs::path root = argv[2];
    std::vector<const ReplayTarget*> targets;
    for (int i = 3; i < argc; ++i) {
      const ReplayTarget* target = find_target(argv[i]);
      if (target == nullptr) {
        std::fprintf(stderr, "replay: unknown target %s\n", argv[i]);
        return usage();
      }
      targets.push_back(target);
    }
    if (targets.empty()) return usage();
    for (const ReplayTarget* target : targets) {
      initialize(*target, argv[0]);
      if (const int status = replay(*target, {root / target->name}); status != 0) return status;
    }
    std::printf("replayed the corpora of %zu targets\n", targets.size());
    return 0;
  }
  const ReplayTarget* target = argc >= 2 ? find_target(argv[1]) : nullptr;
  if (target == nullptr) return usage();
  initialize(*target, argv[0]);
  return replay(*target, std::vector<fs::path>(argv + 2, argv + argc));
}
