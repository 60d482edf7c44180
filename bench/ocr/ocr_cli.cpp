// The OCR engine as a whole process, for the benchmark's process figure beside the tesseract process:
//   velkor_ocr_cli <models folder> <image>...
// loads the engine from the folder (the program's file names) and prints every line of each image as
// "<x> <y> <w> <h> <text>", ordered by top edge, then left edge. Exit 1 with the engine's message on a failure.

#include <cstdio>

#include "perception/paddle_ocr.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <models folder> <image>...\n", argv[0]);
    return 2;
  }
  auto engine = velkor::perception::PaddleOcr::create_from(argv[1]);
  if (!engine) {
    std::fprintf(stderr, "the engine does not load: %s\n", engine.error().c_str());
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    auto blocks = engine->ocr_with_boxes(argv[i]);
    if (!blocks) {
      std::fprintf(stderr, "%s: %s\n", argv[i], blocks.error().c_str());
      return 1;
    }
    for (const auto& b : *blocks) std::printf("%d %d %d %d %s\n", b.x, b.y, b.w, b.h, b.text.c_str());
  }
  return 0;
}
