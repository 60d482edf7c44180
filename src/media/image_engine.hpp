#pragma once
// The image operations run on libvips, which brings nineteen libraries nothing else of the program uses
// (OpenEXR, HDF5, FITS, MATLAB files, FFTW, librsvg...), each loaded, relocated and searched at every start
// when linked into the program. They live in a module of their own, velkor-image-engine.so, which the image commands open the first time one
// of them runs (image_commands.cpp) and which hands back this table. Both sides are built from these
// declarations in one build; the table's version and the sizes of what crosses it refuse a module from
// another build.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "media/image_commands.hpp"
#include "utils/module_loader.hpp"

namespace velkor::media {

inline constexpr int kImageEngineVersion = 1;

struct ImageEngine {
  int version = 0;
  std::size_t shapes = 0;
  std::expected<std::string, std::string> (*ensure_input_image)(const std::string&) = nullptr;
  std::expected<ImageInfo, std::string> (*info)(const ImageInfoArgs&) = nullptr;
  ImageAnswer (*resize)(const ImageResizeArgs&) = nullptr;
  ImageAnswer (*compress)(const ImageCompressArgs&) = nullptr;
  ImageAnswer (*convert)(const ImageConvertArgs&) = nullptr;
  ImageAnswer (*stitch)(const ImageStitchArgs&) = nullptr;
  BatchAnswer (*compress_batch)(const CompressBatchArgs&) = nullptr;
  BatchAnswer (*resize_batch)(const ResizeBatchArgs&) = nullptr;
  BatchAnswer (*convert_batch)(const ConvertBatchArgs&) = nullptr;
};

// A fingerprint of the records that cross the table: a module built against other declarations differs.
inline constexpr std::size_t image_engine_shapes() {
  return sizeof(ImageEngine) ^ sizeof(ImageInfo) << 4 ^ sizeof(MediaOutput) << 10 ^ sizeof(MediaBatch) << 16 ^
         sizeof(MediaBatchItem) << 22 ^ sizeof(ImageResizeArgs) << 28 ^ sizeof(ImageCompressArgs) << 34 ^
         sizeof(ImageStitchArgs) << 40 ^ sizeof(CompressBatchArgs) << 46 ^ sizeof(ConvertBatchArgs) << 52;
}

// The module as the loader opens it (utils/module_loader.hpp); the image commands open it once.
inline constexpr ModuleKind kImageModule{.name = "图片处理组件",
                                         .file = "velkor-image-engine.so",
                                         .entry = "velkor_image_engine",
                                         .version = kImageEngineVersion,
                                         .shapes = image_engine_shapes()};

}  // namespace velkor::media
