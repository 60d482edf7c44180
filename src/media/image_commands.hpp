#pragma once
// The image tools page: facts, fit into a box, compress, convert, stitch, and the three batch forms, on
// libvips. Inputs are checked on their file size and header (300 MiB, 50 million pixels) before anything is
// decoded; the decoder follows the file's extension. Handlers run on the blocking pool (the dispatcher puts
// them there). The work is done by the image module (image_engine.hpp), opened on the first call: a module
// that cannot be opened makes each call answer why.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/command_registry.hpp"
#include "media/media_answers.hpp"
#include "utils/json.hpp"

namespace velkor::media {

inline constexpr std::uint64_t kMaxImageBytes = 314572800;   // 300 MiB
inline constexpr std::uint64_t kMaxImagePixels = 50000000;   // also the cap of a stitched canvas
inline constexpr std::uint8_t kCompressQuality = 82;
inline constexpr std::uint8_t kWriteQuality = 90;

enum class ImageKind : std::uint8_t { Png, Jpeg, Gif, Webp, Bmp };

// The format a lower-case extension names (png, jpg/jpeg, gif, webp, bmp).
std::optional<ImageKind> extension_kind(std::string_view ext);

// The output format an output path's extension names (png, jpg/jpeg, gif, webp, bmp; any case).
std::optional<ImageKind> output_format(std::string_view path);

// The new size of a w0 × h0 image fitted into a W × H box: never enlarged, aspect kept, at least 1 × 1.
std::pair<std::uint32_t, std::uint32_t> fit_box(std::uint32_t w0, std::uint32_t h0, std::uint32_t box_w, std::uint32_t box_h);

// The path unchanged, or the first failing check's message.
[[nodiscard]] std::expected<std::string, std::string> ensure_input_image(const std::string& path);

struct ImageInfoArgs {
  std::string path;
  static constexpr auto kArgs = std::tuple{command_arg("path", &ImageInfoArgs::path)};
};
struct ImageResizeArgs {
  std::string inputPath;
  std::string outputPath;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr auto kArgs = std::tuple{
      command_arg("inputPath", &ImageResizeArgs::inputPath), command_arg("outputPath", &ImageResizeArgs::outputPath),
      command_arg("width", &ImageResizeArgs::width), command_arg("height", &ImageResizeArgs::height)};
};
struct ImageCompressArgs {
  std::string inputPath;
  std::string outputPath;
  std::optional<std::uint32_t> maxWidth;
  std::optional<std::uint32_t> maxHeight;
  std::optional<std::uint8_t> quality;
  static constexpr auto kArgs = std::tuple{
      command_arg("inputPath", &ImageCompressArgs::inputPath), command_arg("outputPath", &ImageCompressArgs::outputPath),
      command_arg("maxWidth", &ImageCompressArgs::maxWidth), command_arg("maxHeight", &ImageCompressArgs::maxHeight),
      command_arg("quality", &ImageCompressArgs::quality)};
};
struct ImageConvertArgs {
  std::string inputPath;
  std::string outputPath;
  static constexpr auto kArgs = std::tuple{command_arg("inputPath", &ImageConvertArgs::inputPath),
                                           command_arg("outputPath", &ImageConvertArgs::outputPath)};
};
struct ImageStitchArgs {
  std::vector<std::string> inputPaths;
  std::string outputPath;
  std::optional<std::string> direction;
  static constexpr auto kArgs = std::tuple{command_arg("inputPaths", &ImageStitchArgs::inputPaths),
                                           command_arg("outputPath", &ImageStitchArgs::outputPath),
                                           command_arg("direction", &ImageStitchArgs::direction)};
};
struct CompressBatchArgs {
  std::vector<std::string> inputPaths;
  std::string outputDir;
  std::optional<std::uint32_t> maxWidth;
  std::optional<std::uint32_t> maxHeight;
  std::optional<std::uint8_t> quality;
  static constexpr auto kArgs = std::tuple{
      command_arg("inputPaths", &CompressBatchArgs::inputPaths), command_arg("outputDir", &CompressBatchArgs::outputDir),
      command_arg("maxWidth", &CompressBatchArgs::maxWidth), command_arg("maxHeight", &CompressBatchArgs::maxHeight),
      command_arg("quality", &CompressBatchArgs::quality)};
};
struct ResizeBatchArgs {
  std::vector<std::string> inputPaths;
  std::string outputDir;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr auto kArgs = std::tuple{
      command_arg("inputPaths", &ResizeBatchArgs::inputPaths), command_arg("outputDir", &ResizeBatchArgs::outputDir),
      command_arg("width", &ResizeBatchArgs::width), command_arg("height", &ResizeBatchArgs::height)};
};
struct ConvertBatchArgs {
  std::vector<std::string> inputPaths;
  std::string outputDir;
  std::string format;
  static constexpr auto kArgs = std::tuple{command_arg("inputPaths", &ConvertBatchArgs::inputPaths),
                                           command_arg("outputDir", &ConvertBatchArgs::outputDir),
                                           command_arg("format", &ConvertBatchArgs::format)};
};

using ImageAnswer = std::expected<MediaOutput, std::string>;
using BatchAnswer = std::expected<MediaBatch, std::string>;
std::expected<ImageInfo, std::string> image_info(const ImageInfoArgs& args);
ImageAnswer image_resize(const ImageResizeArgs& args);
ImageAnswer image_compress(const ImageCompressArgs& args);
ImageAnswer image_convert(const ImageConvertArgs& args);
ImageAnswer image_stitch(const ImageStitchArgs& args);
BatchAnswer image_compress_batch(const CompressBatchArgs& args);
BatchAnswer image_resize_batch(const ResizeBatchArgs& args);
BatchAnswer image_convert_batch(const ConvertBatchArgs& args);

// The file name a batch writes for one input: "{stem}-out.{ext}" for the compress and resize batches,
// "{stem}.{target}" for the convert batch (jpeg written as jpg).
std::string batch_output_name(std::string_view input, std::optional<std::string_view> target_ext);

void register_image_commands(CommandRegistry& registry);

}  // namespace velkor::media
