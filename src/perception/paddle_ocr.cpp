/*
 * Turns a picture into lines of text: the detector finds boxes, each box is cropped with a margin
 * and read by the recogniser, and a reading too close to call is settled by two more. The
 * image-file and raw-pixel entry points all build an RGBA picture and meet in read_lines, whose
 * output is then sorted and either joined into one string or returned as blocks with boxes.
 * Failures travel back as message texts, and one failed line fails the whole picture. read_lines
 * changes the recogniser's thread count while it works and puts it back afterwards, so calls on
 * one engine must not overlap; the shared engine's slot ensures this with its lock.
 */
#include "perception/paddle_ocr.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "imaging/codec.hpp"
#include "perception/numeric.hpp"
#include "perception/text_detection.hpp"
#include "perception/text_recognition.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

namespace velkor::perception {

namespace {

// Read and decode failures share one prefix and the path; only the cause after the colon tells
// them apart.
std::expected<desktop::RgbaImage, std::string> open_picture(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(fmt::format("打开图像失败 {}: {}", path.string(), bytes.error().to_string()));
  auto decoded = imaging::decode_image(*bytes);
  if (!decoded) return std::unexpected(fmt::format("打开图像失败 {}: {}", path.string(), decoded.error()));
  desktop::RgbaImage picture;
  picture.width = decoded->width;
  picture.height = decoded->height;
  picture.pixels.assign(decoded->rgba.begin(), decoded->rgba.end());
  return picture;
}

}  // namespace

std::vector<std::string> split_character_list(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The "\r" goes only where a "\n" followed it: "a\r\nb\r" gives "a" and "b\r".
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // On the last line this lands one past the end and stops the loop. After a final "\n" it
    // equals the size, which is why "a\n\nb\n" gives "a", "" and "b" with no fourth entry.
    start = end + 1;
  }
  return lines;
}

desktop::RgbaImage reading_crop(const desktop::RgbaImage& picture, const TextBox& b, float vertical_margin) {
  // Edges are held in 64 bits so that adding a margin to a 32-bit edge cannot wrap.
  std::uint64_t left = b.x1, top = b.y1, right = b.x2, bottom = b.y2;
  if (b.x1 < b.x2 && b.y1 < b.y2) {
    // Margins are cut to whole pixels. A box 100..300 by 50..90 at 0.1 gets 10 and 4, so the crop
    // is 90..310 by 46..94; a box 9 pixels high gets no vertical margin at all.
    const std::uint32_t px = saturate_u32(static_cast<float>(b.x2 - b.x1) * 0.05F);
    const std::uint32_t py = saturate_u32(static_cast<float>(b.y2 - b.y1) * vertical_margin);
    left = b.x1 > px ? b.x1 - px : 0;
    top = b.y1 > py ? b.y1 - py : 0;
    right = std::min<std::uint64_t>(std::uint64_t{b.x2} + px, picture.width);
    bottom = std::min<std::uint64_t>(std::uint64_t{b.y2} + py, picture.height);
  }
  // Reversed edges count as size 0 here, since an unsigned subtraction would give a huge number
  // instead.
  std::uint64_t width = right > left ? right - left : 0;
  std::uint64_t height = bottom > top ? bottom - top : 0;
  // The origin is clamped before the size, so the subtractions two lines down cannot go below zero
  // even for a box outside the picture.
  left = std::min<std::uint64_t>(left, picture.width);
  top = std::min<std::uint64_t>(top, picture.height);
  width = std::min<std::uint64_t>(width, picture.width - left);
  height = std::min<std::uint64_t>(height, picture.height - top);
  if (width == 0 || height == 0) return desktop::RgbaImage(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  return desktop::crop(picture, static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                       static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

namespace {

// A box's reading crop for each of its readings: the usual margin, none, twice the usual.
constexpr float kReadingMargins[3] = {kReadingMargin, 0.0F, 2.0F * kReadingMargin};

// Of three readings of a box, the text two of them agree on, the first when all differ.
std::string settled(LineReading& first, LineReading& tight, LineReading& loose) {
  // The first reading is overruled only when the other two agree against it: "on", "0n", "0n"
  // gives "0n", while "on", "0n", "om" keeps "on". The chosen text is moved out, so the readings
  // are spent afterwards.
  if (first.text != tight.text && tight.text == loose.text) return std::move(tight.text);
  return std::move(first.text);
}

}  // namespace

// read_lines applies the same rule without calling this function, in order to spread the readings
// over threads. A change to the threshold test, the margins or their order has to be made in both.
std::expected<std::string, std::string> read_box(OnnxSession& recognition, const desktop::RgbaImage& picture,
                                                 const TextBox& box, const std::vector<std::string>& keys) {
  auto first = read_line(recognition, reading_crop(picture, box, kReadingMargins[0]), keys);
  if (!first) return std::unexpected(std::move(first.error()));
  if (first->doubt < kDoubtfulScore) return std::move(first->text);
  auto tight = read_line(recognition, reading_crop(picture, box, kReadingMargins[1]), keys);
  if (!tight) return std::unexpected(std::move(tight.error()));
  auto loose = read_line(recognition, reading_crop(picture, box, kReadingMargins[2]), keys);
  if (!loose) return std::unexpected(std::move(loose.error()));
  return settled(*first, *tight, *loose);
}

// Only stores the factory; the models are loaded by the first use of the slot.
EngineSlot::EngineSlot(Factory make) : make_(std::move(make)) {}

EngineSlot& engine_slot() {
  // The language initialises a function's static once even when threads race here.
  static EngineSlot slot([] { return PaddleOcr::create(); });
  return slot;
}

PaddleOcr::PaddleOcr(OnnxSession detection, OnnxSession recognition, std::vector<std::string> keys)
    : detection_(std::move(detection)), recognition_(std::move(recognition)), keys_(std::move(keys)) {}

std::expected<PaddleOcr, std::string> PaddleOcr::create() {
  const auto dir = resolve_models_dir();
  if (!dir) return std::unexpected(std::string("未找到模型目录，请设置 VELKOR_MODELS_DIR 环境变量或确保模型文件在正确位置"));
  return create_from(*dir);
}

std::expected<PaddleOcr, std::string> PaddleOcr::create_from(const std::filesystem::path& dir) {
  const auto det_path = dir / kDetectionModelFile;
  const auto rec_path = dir / kRecognitionModelFile;
  const auto keys_path = dir / kCharacterListFile;
  std::error_code ec;
  // With an error code passed, a check that itself fails returns false instead of throwing, and is
  // reported as a missing file.
  if (!std::filesystem::exists(det_path, ec)) {
    return std::unexpected(fmt::format("检测模型未找到: {}\n重新构建时会自动下载（shell/build）", det_path.string()));
  }
  if (!std::filesystem::exists(rec_path, ec)) {
    return std::unexpected(fmt::format("识别模型未找到: {}\n重新构建时会自动下载（shell/build）", rec_path.string()));
  }
  // The two files load side by side (parsing and unpacking them is most of a fresh engine's start-up); a
  // damaged detector is still the one named when both are.
  std::optional<std::expected<OnnxSession, std::string>> detection;
  std::optional<std::expected<OnnxSession, std::string>> recognition;
  {
    // The thread is joined at the closing brace, so both results are present before either is
    // dereferenced. They are optionals because a session has no default constructor to start from.
    std::jthread detector([&] { detection.emplace(OnnxSession::load(det_path, Backend::Builtin)); });
    recognition.emplace(OnnxSession::load(rec_path, Backend::Builtin));
  }
  if (!*detection) return std::unexpected("加载检测模型失败: " + detection->error());
  if (!*recognition) return std::unexpected("加载识别模型失败: " + recognition->error());
  auto text = read_text_file(keys_path);
  if (!text) return std::unexpected("读取字典失败: " + text.error().to_string());
  auto keys = split_character_list(*text);
  // Counts lines, empty ones included: 99 are refused, 100 accepted.
  if (keys.size() < kMinCharacterListLines) {
    return std::unexpected(fmt::format("字典内容异常: 仅 {} 个字符 (预期 ~6623)", keys.size()));
  }
  return PaddleOcr(std::move(**detection), std::move(**recognition), std::move(keys));
}

std::expected<std::vector<PaddleOcr::Line>, std::string> PaddleOcr::read_lines(const desktop::RgbaImage& picture) {
  auto boxes = detect_text(detection_, picture);
  if (!boxes) return std::unexpected(std::move(boxes.error()));
  // Lines are read one per core at a time when the recogniser allows overlapping runs: a line's small
  // tensors keep one core busy better than they split over two. The answers keep detector order.
  const std::size_t count = boxes->size();
  const unsigned cores = recognition_.runs_concurrently() ? recognition_.threads() : 1U;
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(cores, count));
  if (workers > 1) recognition_.set_threads(1);
  // A line's tensor is as wide as its box's aspect at the recogniser's height.
  const auto width = [&](std::size_t k) {
    // Edges are taken as inclusive: 0..319 by 0..47 gives 320 / 48, about 6.7. The added 1 also
    // keeps the height from being zero, and reversed edges give width 0 or height 1.
    const TextBox& b = (*boxes)[k];
    const double w = b.x2 >= b.x1 ? static_cast<double>(b.x2 - b.x1) + 1.0 : 0.0;
    const double h = b.y2 >= b.y1 ? static_cast<double>(b.y2 - b.y1) + 1.0 : 1.0;
    return w / h;
  };
  // Reads readings[j] = the box of jobs[j] at the margin of its kind, the widest lines (the longest runs)
  // first, so that the last ones to finish are short and the cores end together.
  struct Job {
    std::size_t box;
    int margin;  // index into kReadingMargins
  };
  const auto read_all = [&](const std::vector<Job>& jobs) {
    std::vector<std::expected<LineReading, std::string>> readings(jobs.size());
    std::vector<std::size_t> order(jobs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Only the order of work is sorted; results are stored under the job's own index, so callers
    // can pair them with the jobs.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return width(jobs[a].box) > width(jobs[b].box); });
    const auto read = [&](std::size_t j) {
      // Each job writes its own element of a vector that is not resized, so the threads need no
      // lock.
      readings[j] = read_line(recognition_, reading_crop(picture, (*boxes)[jobs[j].box], kReadingMargins[jobs[j].margin]), keys_);
    };
    if (workers > 1 && jobs.size() > 1) {
      // Each increment hands out a position once. Every worker ends on one position past the end:
      // five jobs on four workers leave the counter at 9. The counter is declared before the pool,
      // so the threads are joined before it is destroyed and before the readings are returned.
      std::atomic<std::size_t> next{0};
      std::vector<std::jthread> pool;
      for (unsigned w = 0; w < std::min<std::size_t>(workers, jobs.size()); ++w) {
        pool.emplace_back([&] {
          for (std::size_t n = next++; n < order.size(); n = next++) read(order[n]);
        });
      }
    } else {
      for (const std::size_t j : order) read(j);
    }
    return readings;
  };
  // Every box once; then the boxes whose reading holds a close call twice more (read_box), those readings
  // shared among the cores as well.
  std::vector<Job> jobs;
  for (std::size_t k = 0; k < count; ++k) jobs.push_back({k, 0});
  auto first = read_all(jobs);
  jobs.clear();
  for (std::size_t k = 0; k < count; ++k) {
    // Adds two adjacent jobs per doubtful box, in box order: boxes 1 and 3 give {1,1}, {1,2},
    // {3,1}, {3,2}. The merge below depends on this layout. A failed first reading is not retried.
    if (first[k] && first[k]->doubt >= kDoubtfulScore) jobs.insert(jobs.end(), {{k, 1}, {k, 2}});
  }
  auto again = read_all(jobs);
  // Restored ahead of the merge, whose early returns would otherwise leave the recogniser at one
  // thread.
  if (workers > 1) recognition_.set_threads(cores);
  std::vector<Line> lines;
  // j walks the repeat pairs in step with the boxes: in the example above box 1 takes readings 0
  // and 1, and box 3 takes 2 and 3.
  for (std::size_t k = 0, j = 0; k < count; ++k) {
    if (!first[k]) return std::unexpected(std::move(first[k].error()));
    std::string text;
    if (j < jobs.size() && jobs[j].box == k) {
      if (!again[j]) return std::unexpected(std::move(again[j].error()));
      if (!again[j + 1]) return std::unexpected(std::move(again[j + 1].error()));
      text = settled(*first[k], *again[j], *again[j + 1]);
      j += 2;
    } else {
      text = std::move(first[k]->text);
    }
    // Dropped only after j has moved on, so an empty text does not shift the pairs of later boxes.
    if (text.empty()) continue;
    const TextBox& b = (*boxes)[k];
    lines.push_back({b.x1, b.y1, b.x2, b.y2, std::move(text)});
  }
  return lines;
}

std::expected<std::string, std::string> PaddleOcr::read_text(const desktop::RgbaImage& picture) {
  auto lines = read_lines(picture);
  if (!lines) return std::unexpected(std::move(lines.error()));
  std::stable_sort(lines->begin(), lines->end(), [](const Line& a, const Line& b) { return a.y1 < b.y1; });
  std::vector<std::string> texts;
  for (auto& l : *lines) texts.push_back(std::move(l.text));
  // A picture without lines gives an empty string, not an error.
  return fmt::format("{}", fmt::join(texts, "\n"));
}

std::expected<std::string, std::string> PaddleOcr::ocr_image(const RgbImage& image) {
  desktop::RgbaImage picture(image.width, image.height);
  // The smaller of the declared size and the pixels supplied, so a short buffer is not read past
  // its end: 10 × 10 with 240 bytes copies 80 pixels. Surplus bytes are ignored.
  const std::size_t n = std::min(std::size_t{image.width} * image.height, image.pixels.size() / 3);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(&image.pixels[i * 3], 3, &picture.pixels[i * 4]);
    picture.pixels[i * 4 + 3] = 255;
  }
  return read_text(picture);
}

std::expected<std::string, std::string> PaddleOcr::ocr(const std::filesystem::path& path) {
  auto picture = open_picture(path);
  if (!picture) return std::unexpected(std::move(picture.error()));
  return read_text(*picture);
}

std::expected<std::vector<OcrBlock>, std::string> PaddleOcr::ocr_with_boxes(const std::filesystem::path& path) {
  auto picture = open_picture(path);
  if (!picture) return std::unexpected(std::move(picture.error()));
  auto lines = read_lines(*picture);
  if (!lines) return std::unexpected(std::move(lines.error()));
  std::vector<OcrBlock> blocks;
  // Edges beyond the signed range stop at its maximum instead of turning negative.
  const auto signed_edge = [](std::uint32_t v) { return static_cast<std::int32_t>(std::min<std::uint32_t>(v, INT32_MAX)); };
  // The difference is taken before clamping, and reversed edges give 0: 10..110 is 100 wide.
  const auto extent = [&](std::uint32_t lo, std::uint32_t hi) { return hi > lo ? signed_edge(hi - lo) : 0; };
  for (auto& l : *lines) {
    blocks.push_back({std::move(l.text), signed_edge(l.x1), signed_edge(l.y1), extent(l.x1, l.x2), extent(l.y1, l.y2)});
  }
  // Blocks with the same top and left edge stay in detector order.
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const OcrBlock& a, const OcrBlock& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });
  return blocks;
}

}  // namespace velkor::perception
