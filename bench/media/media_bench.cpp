// The image commands beside vipsthumbnail and ImageMagick, in one run: a 24-megapixel photo fitted into
// 1920 × 1920 and written as JPEG (quality 90, as image_resize writes), and 50 photos of 12 megapixels
// batch-compressed into the same box (quality 82, as image_compress_batch writes). Each figure is the best
// of a few runs; the output sizes are printed beside the times so the work compared is the same.
//
//   velkor_bench_media [work folder]      (default: a fresh folder under /tmp)

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "media/image_commands.hpp"
#include "utils/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr int kBatch = 50;

// Times `fn` kRuns times and keeps the smallest figure, since other load on the machine can only
// add time to a run. Runs of 210, 190 and 205 ms give 190.
double best_ms(const std::function<void()>& fn) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Runs a program to its end, at most ten minutes. Two kinds of failure print differently: a
// program that ran but ended badly shows its own error output, one that gave no result shows the
// launcher's error.
bool run(const std::string& program, const std::vector<std::string>& args) {
  auto ran = velkor::run_capture(program, args, std::chrono::minutes(10));
  if (!ran || !ran->status.success()) {
    fmt::print(stderr, "{} failed: {}\n", program, ran ? ran->err : ran.error().to_string());
    return false;
  }
  return true;
}

// Gives width and height as identify prints them, such as 1920x1280, or "?" on failure, so an
// unreadable output shows up in the table and the other rows still print.
std::string dims(const fs::path& file) {
  auto ran = velkor::run_capture("/usr/bin/identify", {"-format", "%wx%h", file.string()}, std::chrono::minutes(1));
  return ran && ran->status.success() ? ran->out : std::string("?");
}

// The last column is `ms / ours`: 300 ms against 200 prints 1.50×, so above 1 means slower than
// ours. Our own row passes the same figure twice and prints 1.00×.
void row(std::string_view what, double ms, double ours) {
  fmt::print("  {:<28} {:>9.1f} ms   {:>5.2f}× ours\n", what, ms, ms / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "velkor_bench_media";
  // Deletes whatever the work folder held, also when it was named on the command line, so give it
  // a folder with nothing to keep.
  fs::remove_all(dir);
  fs::create_directories(dir / "batch");
  const fs::path photo = dir / "photo.jpg";
  fmt::print("making fixtures in {}\n", dir.string());
  // Noise over a gradient: no run of flat colour for the codecs to skip over.
  if (!run("/usr/bin/convert", {"-size", "6000x4000", "gradient:#204060-#e0c080", "-attenuate", "0.3", "+noise",
                                "Gaussian", "-quality", "92", photo.string()})) {
    return 1;
  }
  // The "!" forces exactly 4000x3000, 12 megapixels; without it the 3:2 photo would keep its shape
  // and come out smaller.
  const fs::path medium = dir / "medium.jpg";
  if (!run("/usr/bin/convert", {photo.string(), "-resize", "4000x3000!", "-quality", "92", medium.string()})) return 1;
  std::vector<std::string> inputs;
  for (int i = 0; i < kBatch; ++i) {
    const fs::path copy = dir / "batch" / fmt::format("p{:02}.jpg", i);
    fs::copy_file(medium, copy, fs::copy_options::overwrite_existing);
    inputs.push_back(copy.string());
  }

  fmt::print("\n24 Mpx JPEG to 1920 px, JPEG out\n");
  const fs::path ours_out = dir / "ours.jpg";
  // Called as a function in this process, while the two rivals' times include starting a child
  // process.
  const double ours = best_ms([&] {
    auto r = velkor::media::image_resize(
        {.inputPath = photo.string(), .outputPath = ours_out.string(), .width = 1920, .height = 1920});
    if (!r) fmt::print(stderr, "image_resize: {}\n", r.error());
  });
  const double thumb = best_ms([&] {
    run("vipsthumbnail", {photo.string(), "-s", "1920x1920", "-o", (dir / "thumb.jpg").string() + "[Q=90]"});
  });
  const double magick = best_ms([&] {
    run("/usr/bin/convert", {photo.string(), "-resize", "1920x1920", "-quality", "90", (dir / "magick.jpg").string()});
  });
  row(fmt::format("image_resize ({})", dims(ours_out)), ours, ours);
  row(fmt::format("vipsthumbnail ({})", dims(dir / "thumb.jpg")), thumb, ours);
  row(fmt::format("convert ({})", dims(dir / "magick.jpg")), magick, ours);
  // The two ratios point opposite ways: ours is on top in the first, so lower is better, and below
  // in the second, so higher is better. The targets are only printed and don't affect the exit
  // code.
  fmt::print("  image_resize / vipsthumbnail = {:.2f} (target ≤ 1.5), ImageMagick / image_resize = {:.2f} (target > 1)\n",
             ours / thumb, magick / ours);

  fmt::print("\n{} photos of 12 Mpx batch-compressed into 1920 × 1920, JPEG quality 82\n", kBatch);
  const double ours_batch = best_ms([&] {
    auto r = velkor::media::image_compress_batch({.inputPaths = inputs, .outputDir = (dir / "ours").string(),
                                                  .maxWidth = 1920, .maxHeight = 1920, .quality = 82});
    if (!r) fmt::print(stderr, "image_compress_batch: {}\n", r.error());
  });
  fs::create_directories(dir / "thumbs");
  const double thumb_batch = best_ms([&] {
    std::vector<std::string> args = inputs;
    // One process takes all the inputs, so its start-up counts once per run. vipsthumbnail
    // replaces %s with the input's name without extension: p00.jpg becomes p00-out.jpg.
    args.insert(args.end(), {"-s", "1920x1920", "-o", (dir / "thumbs").string() + "/%s-out.jpg[Q=82]"});
    run("vipsthumbnail", args);
  });
  fs::create_directories(dir / "mogrify");
  const double magick_batch = best_ms([&] {
    // Without -path mogrify would overwrite the inputs, and later runs would start from pictures
    // already shrunk.
    std::vector<std::string> args{"-path", (dir / "mogrify").string(), "-resize", "1920x1920", "-quality", "82"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    run("/usr/bin/mogrify", args);
  });
  // The first picture's size stands for the batch, as all inputs are copies of one file.
  row(fmt::format("image_compress_batch ({})", dims(dir / "ours" / "p00-out.jpg")), ours_batch, ours_batch);
  row(fmt::format("vipsthumbnail ({})", dims(dir / "thumbs" / "p00-out.jpg")), thumb_batch, ours_batch);
  row(fmt::format("mogrify ({})", dims(dir / "mogrify" / "p00.jpg")), magick_batch, ours_batch);
  fmt::print("  image_compress_batch / vipsthumbnail = {:.2f} (target ≤ 1.5), ImageMagick / ours = {:.2f} (target > 1)\n",
             ours_batch / thumb_batch, magick_batch / ours_batch);
  // Must follow the rows, which read the output files for their sizes.
  fs::remove_all(dir);
  return 0;
}
