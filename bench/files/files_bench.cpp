// Grep and Glob over large real trees beside ripgrep, in one run: the same searches, their match counts
// side by side, and the time of each (best of a few runs, after a warm-up that fills the page cache).
// Grep is run without its answer caps (head_limit, matches per file) so every matching line counts; the
// rest of its rules (1,000,000-byte files, binary extensions, hidden files searched, ignore files) are
// given to ripgrep as flags. Files that are not UTF-8 are counted apart: Grep skips them, ripgrep
// searches their bytes.
//
//   velkor_bench_files [root ...]      (defaults /usr/include and /usr/share/doc)

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "file_tools/search.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace {

using velkor::file_tools::GrepOptions;
using Clock = std::chrono::steady_clock;

double best_ms(int runs, const std::function<void()>& fn) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Output lines of a ripgrep run (for --count: "path:n" per file; for --files: one path per line).
std::vector<std::string> rg(const std::vector<std::string>& args) {
  auto run = velkor::run_capture("rg", args, std::chrono::minutes(5));
  std::vector<std::string> lines;
  if (!run) {
    fmt::print(stderr, "rg failed: {}\n", run.error().detail());
    return lines;
  }
  std::string_view out = run->out;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    lines.emplace_back(out.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return lines;
}

const std::vector<std::string> kRgGrepFlags = {
    "--hidden",  "--no-config", "--count",  "--no-messages", "--max-filesize", "1000000", "--glob",
    "!*.{exe,dll,so,dylib,bin,o,a,lib,pdb,ico,png,jpg,jpeg,gif,svg,mp3,mp4,zip,tar,gz,rar,7z,pdf,doc}"};

void bench_grep(const std::string& root, const std::string& pattern) {
  GrepOptions options;
  options.head_limit = std::numeric_limits<std::size_t>::max();
  options.per_file = std::numeric_limits<std::size_t>::max();
  std::size_t ours = 0;
  const auto run_ours = [&] {
    auto found = velkor::file_tools::grep_tree(root, pattern, options);
    ours = found ? found->matching_lines : 0;
  };
  std::size_t theirs = 0;
  std::vector<std::string> args = kRgGrepFlags;
  args.push_back("-e");
  args.push_back(pattern);
  args.push_back(root);
  const auto run_rg = [&] {
    theirs = 0;
    for (const std::string& line : rg(args)) theirs += std::stoul(line.substr(line.rfind(':') + 1));
  };
  std::vector<std::string> args_one = args;
  args_one.insert(args_one.begin(), {"-j", "1"});
  std::size_t theirs_one = 0;  // kept so the optimiser cannot drop the run
  const auto run_rg_one = [&] {
    theirs_one = 0;
    for (const std::string& line : rg(args_one)) theirs_one += std::stoul(line.substr(line.rfind(':') + 1));
  };
  run_ours();
  // ripgrep's count over the files Grep reads (valid UTF-8), and what it found in the others.
  std::size_t theirs_utf8 = 0;
  std::size_t theirs_other = 0;
  for (const std::string& line : rg(args)) {
    const auto colon = line.rfind(':');
    const std::size_t n = std::stoul(line.substr(colon + 1));
    auto bytes = velkor::read_file_bytes(line.substr(0, colon));
    (bytes && velkor::is_valid_utf8(*bytes) ? theirs_utf8 : theirs_other) += n;
  }
  const double t_ours = best_ms(3, run_ours);
  const double t_rg = best_ms(3, run_rg);
  const double t_rg_one = best_ms(3, run_rg_one);
  fmt::print("grep {:<14} {:<34} lines ours {:>6} rg {:>6} (+{} in non-UTF-8 files) {}   "
             "time ours {:>7.1f} ms  rg {:>7.1f} ms ({:.2f}x)  rg -j1 {:>7.1f} ms ({:.2f}x)\n",
             root, "'" + pattern + "'", ours, theirs_utf8, theirs_other, ours == theirs_utf8 ? "same" : "DIFFERENT", t_ours,
             t_rg, t_ours / t_rg, t_rg_one, t_ours / t_rg_one);
}

void bench_glob(const std::string& root, const std::string& pattern) {
  std::size_t ours = 0;
  const auto run_ours = [&] {
    auto found = velkor::file_tools::glob_tree(root, {pattern});
    ours = 0;
    if (found) {
      for (const auto& p : *found) ours += std::filesystem::is_regular_file(std::filesystem::symlink_status(p)) ? 1 : 0;
    }
  };
  std::size_t theirs = 0;
  const std::vector<std::string> args = {"--files", "--no-config", "--max-depth", "10", "--glob", pattern, root};
  const auto run_rg = [&] { theirs = rg(args).size(); };
  run_ours();
  run_rg();
  const double t_ours = best_ms(3, run_ours);
  const double t_rg = best_ms(3, run_rg);
  fmt::print("glob {:<14} {:<34} regular files ours {:>6} rg {:>6} {}   "
             "time ours {:>7.1f} ms  rg {:>7.1f} ms ({:.2f}x)\n",
             root, "'" + pattern + "'", ours, theirs, ours == theirs ? "same" : "DIFFERENT", t_ours, t_rg, t_ours / t_rg);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) roots.emplace_back(argv[i]);
  if (roots.empty()) roots = {"/usr/include", "/usr/share/doc"};
  for (const std::string& root : roots) {
    bench_grep(root, "namespace");
    bench_grep(root, "[Cc]opyright \\(C\\) 20[0-9][0-9]");
    bench_grep(root, "zzqqxx_absent");
    bench_glob(root, "*.h");
    bench_glob(root, "*.md");
  }
  return 0;
}
