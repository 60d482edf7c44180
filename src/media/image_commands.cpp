// The image commands over the image module: it is opened once, on the first call, and every later call
// goes through the table it answered. A module that is missing or does not load answers each call with the
// reason, the same every time (a failed open is not retried: the files do not change under a running program).

#include "media/image_commands.hpp"

#include "media/image_engine.hpp"

namespace velkor::media {

namespace {

const std::expected<const ImageEngine*, std::string>& engine() {
  // VELKOR_IMAGE_ENGINE_PATH: where this build wrote it.
  static const auto opened = find_module<ImageEngine>(kImageModule, VELKOR_IMAGE_ENGINE_PATH);
  return opened;
}

// The module's answer to one call, or the reason it could not be opened.
template <typename Answer, typename Args>
Answer through_engine(Answer (*const ImageEngine::*op)(const Args&), const Args& args) {
  const auto& opened = engine();
  if (!opened) return std::unexpected(opened.error());
  return ((*opened)->*op)(args);
}

}  // namespace

std::expected<std::string, std::string> ensure_input_image(const std::string& path) {
  return through_engine(&ImageEngine::ensure_input_image, path);
}
std::expected<ImageInfo, std::string> image_info(const ImageInfoArgs& args) {
  return through_engine(&ImageEngine::info, args);
}
ImageAnswer image_resize(const ImageResizeArgs& args) { return through_engine(&ImageEngine::resize, args); }
ImageAnswer image_compress(const ImageCompressArgs& args) { return through_engine(&ImageEngine::compress, args); }
ImageAnswer image_convert(const ImageConvertArgs& args) { return through_engine(&ImageEngine::convert, args); }
ImageAnswer image_stitch(const ImageStitchArgs& args) { return through_engine(&ImageEngine::stitch, args); }
BatchAnswer image_compress_batch(const CompressBatchArgs& args) {
  return through_engine(&ImageEngine::compress_batch, args);
}
BatchAnswer image_resize_batch(const ResizeBatchArgs& args) { return through_engine(&ImageEngine::resize_batch, args); }
BatchAnswer image_convert_batch(const ConvertBatchArgs& args) {
  return through_engine(&ImageEngine::convert_batch, args);
}

void register_image_commands(CommandRegistry& registry) {
  registry.add_typed<ImageInfoArgs>("image_info", [](ImageInfoArgs a) { return image_info(a); });
  registry.add_typed<ImageResizeArgs>("image_resize", [](ImageResizeArgs a) { return image_resize(a); });
  registry.add_typed<ImageCompressArgs>("image_compress", [](ImageCompressArgs a) { return image_compress(a); });
  registry.add_typed<ImageConvertArgs>("image_convert", [](ImageConvertArgs a) { return image_convert(a); });
  registry.add_typed<ImageStitchArgs>("image_stitch", [](ImageStitchArgs a) { return image_stitch(a); });
  registry.add_typed<CompressBatchArgs>("image_compress_batch", [](CompressBatchArgs a) { return image_compress_batch(a); });
  registry.add_typed<ResizeBatchArgs>("image_resize_batch", [](ResizeBatchArgs a) { return image_resize_batch(a); });
  registry.add_typed<ConvertBatchArgs>("image_convert_batch", [](ConvertBatchArgs a) { return image_convert_batch(a); });
}

}  // namespace velkor::media
