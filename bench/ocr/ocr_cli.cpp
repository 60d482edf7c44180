// The OCR engine as a whole process, for the benchmark's process figure beside the tesseract process:
//   velkor_ocr_cli [--crops <folder>] <models folder> <image>...
// loads the engine from the folder (the program's file names) and prints every line of each image as
// "<x> <y> <w> <h> <text>", ordered by top edge, then left edge. Exit 1 with the engine's message on a failure.
// With --crops, each detected box of each image is also written to the folder as the crop that is read
// (<image>_<k>_crop.png) and as the recogniser sees it (<image>_<k>_input.png: the 48-row tensor, its zero
// padding grey), boxes in detector order, and the detector's probability map (<image>_map.png): for looking
// at what the recogniser was given. With --line, each image is read whole as one line's crop (no detection).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "imaging/codec.hpp"
#include "perception/paddle_ocr.hpp"
#include "perception/text_detection.hpp"
#include "perception/text_recognition.hpp"
#include "utils/fs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velkor;
using namespace velkor::perception;

bool write_png(const fs::path& path, const desktop::RgbaImage& image) {
  auto png = imaging::encode_png_rgba(image.width, image.height, image.pixels);
  return png && write_file_atomic(path, *png).has_value();
}

// The first three planes of a [1, 3, H, W] tensor back as pixels: v ↦ (v / 2 + 0.5) × 255.
desktop::RgbaImage tensor_picture(const Tensor& t) {
  const auto h = static_cast<std::uint32_t>(t.dims[2]), w = static_cast<std::uint32_t>(t.dims[3]);
  desktop::RgbaImage out(w, h);
  const std::size_t plane = std::size_t{w} * h;
  for (std::size_t i = 0; i < plane; ++i) {
    for (int c = 0; c < 3; ++c) {
      const float v = (t.data[c * plane + i] / 2.0F + 0.5F) * 255.0F;
      out.pixels[i * 4 + c] = static_cast<std::uint8_t>(std::clamp(v + 0.5F, 0.0F, 255.0F));
    }
    out.pixels[i * 4 + 3] = 255;
  }
  return out;
}

int dump_crops(const fs::path& models, const fs::path& image, const fs::path& folder) {
  auto session = OnnxSession::load(models / kDetectionModelFile, Backend::Builtin);
  auto decoded = imaging::load_image_file(image);
  if (!session || !decoded) {
    std::fprintf(stderr, "%s: %s\n", image.c_str(), (!session ? session.error() : decoded.error()).c_str());
    return 1;
  }
  desktop::RgbaImage picture(decoded->width, decoded->height);
  picture.pixels.assign(decoded->rgba.begin(), decoded->rgba.end());
  auto boxes = detect_text(*session, picture);
  if (!boxes) {
    std::fprintf(stderr, "%s: %s\n", image.c_str(), boxes.error().c_str());
    return 1;
  }
  // The probability map as grey levels (white: certain text), at the network's size.
  const DetectionInput in = detection_input(picture);
  auto outputs = session->run("x", in.tensor);
  if (outputs && !outputs->empty() && (*outputs)[0].dims.size() == 4) {
    const Tensor& map = (*outputs)[0];
    desktop::RgbaImage grey(static_cast<std::uint32_t>(map.dims[3]), static_cast<std::uint32_t>(map.dims[2]));
    for (std::size_t i = 0; i < map.data.size() && i * 4 < grey.pixels.size(); ++i) {
      const auto v = static_cast<std::uint8_t>(std::clamp(map.data[i], 0.0F, 1.0F) * 255.0F + 0.5F);
      grey.pixels[i * 4] = grey.pixels[i * 4 + 1] = grey.pixels[i * 4 + 2] = v;
      grey.pixels[i * 4 + 3] = 255;
    }
    if (!write_png(folder / (image.stem().string() + "_map.png"), grey)) {
      std::fprintf(stderr, "cannot write the map of %s into %s\n", image.c_str(), folder.c_str());
      return 1;
    }
  }
  for (std::size_t k = 0; k < boxes->size(); ++k) {
    const desktop::RgbaImage crop = reading_crop(picture, (*boxes)[k]);
    const std::string stem = fmt::format("{}_{}", image.stem().string(), k);
    if (crop.width == 0 || crop.height == 0) continue;
    if (!write_png(folder / (stem + "_crop.png"), crop) ||
        !write_png(folder / (stem + "_input.png"), tensor_picture(line_input(crop)))) {
      std::fprintf(stderr, "cannot write the crops of %s into %s\n", image.c_str(), folder.c_str());
      return 1;
    }
  }
  return 0;
}

// Reads each image whole as one line's crop, printing "<image> <text>".
int read_as_lines(const fs::path& models, char** images, int count) {
  auto session = OnnxSession::load(models / kRecognitionModelFile, Backend::Builtin);
  auto keys = read_text_file(models / kCharacterListFile);
  if (!session || !keys) {
    std::fprintf(stderr, "%s\n", !session ? session.error().c_str() : keys.error().to_string().c_str());
    return 1;
  }
  const auto list = split_character_list(*keys);
  for (int i = 0; i < count; ++i) {
    auto decoded = imaging::load_image_file(images[i]);
    if (!decoded) {
      std::fprintf(stderr, "%s: %s\n", images[i], decoded.error().c_str());
      return 1;
    }
    desktop::RgbaImage picture(decoded->width, decoded->height);
    picture.pixels.assign(decoded->rgba.begin(), decoded->rgba.end());
    auto text = recognize_line(*session, picture, list);
    if (!text) {
      std::fprintf(stderr, "%s: %s\n", images[i], text.error().c_str());
      return 1;
    }
    std::printf("%s %s\n", images[i], text->c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  std::optional<fs::path> crops;
  if (argc > 2 && std::strcmp(argv[1], "--crops") == 0) {
    crops = argv[2];
    first = 3;
  }
  if (argc > 3 && std::strcmp(argv[1], "--line") == 0) return read_as_lines(argv[2], argv + 3, argc - 3);
  if (argc < first + 2) {
    std::fprintf(stderr, "usage: %s [--crops <folder>] <models folder> <image>...\n       %s --line <models folder> <image>...\n",
                 argv[0], argv[0]);
    return 2;
  }
  auto engine = velkor::perception::PaddleOcr::create_from(argv[first]);
  if (!engine) {
    std::fprintf(stderr, "the engine does not load: %s\n", engine.error().c_str());
    return 1;
  }
  for (int i = first + 1; i < argc; ++i) {
    if (crops && dump_crops(argv[first], argv[i], *crops) != 0) return 1;
    auto blocks = engine->ocr_with_boxes(argv[i]);
    if (!blocks) {
      std::fprintf(stderr, "%s: %s\n", argv[i], blocks.error().c_str());
      return 1;
    }
    for (const auto& b : *blocks) std::printf("%d %d %d %d %s\n", b.x, b.y, b.w, b.h, b.text.c_str());
  }
  return 0;
}
