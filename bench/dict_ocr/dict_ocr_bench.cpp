// Dictionary OCR against the clock. Fixtures are drawn once by ImageMagick in DejaVu Sans Mono (red text,
// no anti-aliasing): 60 glyphs cut from one line make the dictionary; a 1920×1080 frame holds 40 lines of
// text; an 800×200 picture holds one line.
//
//   BM_SearchScreen60Glyphs   every template of the dictionary searched over the frame, exact matches, the
//                             frame binarised once (FrameSearch, as the recognition commands do). Target:
//                             under 1 s.
//   BM_SearchScreenPerCall    the same with one search_on_screen call per template, each binarising the
//                             frame again.
//   BM_RecognizeLine          the dict_ocr_recognize command on the 800×200 picture.
//   BM_TesseractLine          `tesseract <picture> stdout` on the same picture. Target: recognition faster.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "dict_ocr/commands.hpp"
#include "dict_ocr/matcher.hpp"
#include "dict_ocr/store.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velkor;
using namespace velkor::dict_ocr;

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
const std::string kGlyphs = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz23456789";
const ColorSpec kRed{200, 30, 30, 0, 0, 0};

void run(const std::vector<std::string>& args) {
  auto r = run_capture("convert-im6.q16", args, std::chrono::seconds(120));
  if (!r || !r->status.success()) throw std::runtime_error("convert failed");
}

std::vector<std::string> text_args(const std::string& size, const std::string& text, int kerning) {
  return {"-size", size, "xc:rgb(240,240,230)", "+antialias", "-font", kFont, "-pointsize", "16", "-kerning",
          std::to_string(kerning), "-fill", "rgb(200,30,30)", "-annotate", "+4+18", text, "-type", "TrueColor"};
}

struct Fixture {
  fs::path dir;
  std::vector<CharTemplate> templates;
  RgbPicture frame;
  fs::path line;

  Fixture() {
    dir = fs::temp_directory_path() / ("velkor_bench_dict_" + std::to_string(::getpid()));
    fs::create_directories(dir / "dicts");
    // The dictionary: the glyph line cut into segments.
    auto args = text_args("1400x30", kGlyphs, 6);
    args.push_back("PNG24:" + (dir / "glyphs.png").string());
    run(args);
    auto glyphs = load_image_rgb(dir / "glyphs.png");
    const auto bin = binarize(glyphs->rgb, glyphs->width, glyphs->height, kRed);
    const auto segments = segment(bin, glyphs->width, glyphs->height, SegmentParams{3, 2, 1, 0});
    DictStore store("bench", dir / "dicts");
    for (std::size_t i = 0; i < segments.size() && i < kGlyphs.size(); ++i) {
      const auto& s = segments[i];
      CharTemplate t{std::string(1, kGlyphs[i]), static_cast<std::uint8_t>(s.width),
                     static_cast<std::uint8_t>(s.height), pack_bits(s.data, s.width), {}};
      templates.push_back(t);
      store.add(t.character, {t});
    }
    if (templates.size() != 60) throw std::runtime_error("the glyph line did not cut into 60 glyphs");
    if (!store.save()) throw std::runtime_error("cannot save the dictionary");
    // The frame: 40 lines of text filling a 1920×1080 screen.
    std::vector<std::string> frame_args = {"-size", "1920x1080", "xc:rgb(240,240,230)", "+antialias", "-font", kFont,
                                           "-pointsize", "16", "-fill", "rgb(200,30,30)"};
    for (int row = 0; row < 40; ++row) {
      std::string text;
      for (int k = 0; k < 3; ++k) text += kGlyphs.substr(static_cast<std::size_t>((row * 7 + k * 13) % 30), 30) + " ";
      frame_args.insert(frame_args.end(), {"-annotate", "+10+" + std::to_string(22 + row * 26), text});
    }
    frame_args.insert(frame_args.end(), {"-type", "TrueColor", "PNG24:" + (dir / "frame.png").string()});
    run(frame_args);
    frame = *load_image_rgb(dir / "frame.png");
    // The line: black on white too would suit tesseract best, but both read the same red picture.
    line = dir / "line.png";
    auto line_args = text_args("800x200", "Reading fixed font text quickly 2468", 0);
    line_args.push_back("PNG24:" + line.string());
    run(line_args);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SearchScreen60Glyphs(benchmark::State& state) {
  auto& f = fixture();
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    const FrameSearch frame(f.frame.rgb, f.frame.width, f.frame.height, kRed);
    for (const auto& t : f.templates) found += frame.search(t, 1.0f).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchScreen60Glyphs)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SearchScreenPerCall(benchmark::State& state) {
  auto& f = fixture();
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const auto& t : f.templates) {
      found += search_on_screen(f.frame.rgb, f.frame.width, f.frame.height, t, 1.0f, kRed).size();
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchScreenPerCall)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RecognizeLine(benchmark::State& state) {
  auto& f = fixture();
  CommandRegistry registry;
  register_dict_ocr_commands(registry, [dicts = f.dir / "dicts"] { return dicts; });
  const Json args{{"imagePath", f.line.string()}, {"dictName", "bench"}, {"r", 200}, {"g", 30}, {"b", 30},
                  {"dr", 0},  {"dg", 0},  {"db", 0}};
  std::string text;
  for (auto _ : state) {
    auto r = registry.invoke("dict_ocr_recognize", args);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    text = (*r)["text"].get<std::string>();
  }
  state.SetLabel(text);
}
BENCHMARK(BM_RecognizeLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TesseractLine(benchmark::State& state) {
  auto& f = fixture();
  std::string text;
  for (auto _ : state) {
    // One thread, as the recognition command has: tesseract's OpenMP workers only spin on a busy machine.
    SpawnOptions o;
    o.program = "tesseract";
    o.args = {f.line.string(), "stdout", "--psm", "7"};
    o.env["OMP_THREAD_LIMIT"] = "1";
    auto r = run_capture(o, std::chrono::seconds(60));
    if (!r || !r->status.success()) {
      state.SkipWithError("tesseract failed");
      return;
    }
    text = r->out;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.pop_back();
  state.SetLabel(text);
}
BENCHMARK(BM_TesseractLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
