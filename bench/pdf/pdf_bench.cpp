// Merging and page extraction beside the qpdf command-line tool, in one run: the same inputs, the same
// jobs, the best time of each over rounds in which the two take turns, and their ratio. The inputs are
// made once by Ghostscript: a 40-page document copied 50 times (2,000 pages to merge) and a 500-page
// document to take 100 pages from.
//
//   velkor_bench_pdf [rounds]      (default 9)

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "pdf/pdf_edit.hpp"
#include "utils/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Pair {
  double ours = std::numeric_limits<double>::max();
  double theirs = std::numeric_limits<double>::max();
};

double elapsed_ms(const std::function<bool()>& fn, bool& ok) {
  const auto start = Clock::now();
  ok = ok && fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Best time of each over `runs` rounds, the two taking turns so a change in the machine's load falls on
// both alike; negative when a run failed.
Pair best_pair(int runs, const std::function<bool()>& ours, const std::function<bool()>& theirs) {
  Pair best;
  bool ok = true;
  for (int i = 0; i < runs; ++i) {
    best.ours = std::min(best.ours, elapsed_ms(ours, ok));
    best.theirs = std::min(best.theirs, elapsed_ms(theirs, ok));
  }
  if (!ok) return {-1, -1};
  return best;
}

bool tool(const std::string& program, const std::vector<std::string>& args) {
  auto ran = velkor::run_capture(program, args, std::chrono::minutes(10));
  if (!ran || !ran->status.success()) {
    fmt::print(stderr, "{} failed: {}\n", program, ran ? ran->err : ran.error().to_string());
    return false;
  }
  return true;
}

bool make_document(const fs::path& path, int pages, const std::string& label) {
  std::string ps = "%!PS\n<< /PageSize [595 842] >> setpagedevice\n/Helvetica findfont 18 scalefont setfont\n";
  for (int n = 1; n <= pages; ++n) {
    ps += fmt::format("50 760 moveto ({} page {}) show\n", label, n);
    for (int line = 0; line < 30; ++line) {
      ps += fmt::format("50 {} moveto (Line {} of page {}: the quick brown fox jumps over the lazy dog.) show\n",
                        720 - line * 22, line + 1, n);
    }
    ps += "showpage\n";
  }
  const fs::path source = path.string() + ".ps";
  std::ofstream(source) << ps;
  return tool("ps2pdf", {source.string(), path.string()});
}

int pages_of(const fs::path& path) {
  auto ran = velkor::run_capture("qpdf", {"--show-npages", path.string()}, std::chrono::minutes(1));
  return ran && ran->status.success() ? std::atoi(ran->out.c_str()) : -1;
}

void report(const char* job, double ours, double theirs, const fs::path& our_out, const fs::path& their_out) {
  fmt::print("{:<28} velkor {:>9.1f} ms   qpdf {:>9.1f} ms   ratio {:.2f}   pages {} / {}   bytes {} / {}\n", job, ours,
             theirs, ours / theirs, pages_of(our_out), pages_of(their_out), fs::file_size(our_out),
             fs::file_size(their_out));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const fs::path dir = fs::temp_directory_path() / fmt::format("velkor-pdf-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path part = dir / "part.pdf";
  const fs::path big = dir / "big.pdf";
  if (!make_document(part, 40, "Part") || !make_document(big, 500, "Big")) return 1;

  std::vector<std::string> inputs;
  for (int i = 0; i < 50; ++i) {
    const fs::path copy = dir / fmt::format("part-{:02}.pdf", i);
    fs::copy_file(part, copy, fs::copy_options::overwrite_existing);
    inputs.push_back(copy.string());
  }

  const fs::path merged = dir / "merged.pdf";
  const fs::path merged_qpdf = dir / "merged-qpdf.pdf";
  std::vector<std::string> merge_args = {"--empty", "--pages"};
  merge_args.insert(merge_args.end(), inputs.begin(), inputs.end());
  merge_args.insert(merge_args.end(), {"--", merged_qpdf.string()});
  const Pair merge = best_pair(
      runs, [&] { return velkor::pdf::pdf_merge(inputs, merged.string()).has_value(); },
      [&] { return tool("qpdf", merge_args); });

  // Every fifth page: 100 pages from all over the document.
  std::vector<std::uint32_t> picked;
  std::string range;
  for (std::uint32_t n = 1; n <= 500; n += 5) {
    picked.push_back(n);
    range += (range.empty() ? "" : ",") + std::to_string(n);
  }
  const fs::path extracted = dir / "extracted.pdf";
  const fs::path extracted_qpdf = dir / "extracted-qpdf.pdf";
  const Pair extract = best_pair(
      runs, [&] { return velkor::pdf::pdf_extract_pages(big.string(), picked, extracted.string()).has_value(); },
      [&] { return tool("qpdf", {"--empty", "--pages", big.string(), range, "--", extracted_qpdf.string()}); });

  fmt::print("best of {} rounds; the qpdf times include starting the program\n", runs);
  report("merge 50 files, 2000 pages", merge.ours, merge.theirs, merged, merged_qpdf);
  report("extract 100 of 500 pages", extract.ours, extract.theirs, extracted, extracted_qpdf);
  fs::remove_all(dir);
  return merge.ours < 0 || extract.ours < 0 ? 1 : 0;
}
