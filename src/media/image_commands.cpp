// The image commands over the image module: it is opened once, on the first call, and every later call
// goes through the table it answered. A module that is missing or does not load answers each call with the
// reason, the same every time (a failed open is not retried: the files do not change under a running program).

#include "media/image_commands.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "media/image_engine.hpp"
#include "utils/paths.hpp"

namespace velkor::media {

namespace {

// Where the module may be: beside the executable (the installed layout, and the program in its build
// folder), then where this build wrote it (tests and benches, whose executables live elsewhere).
std::vector<std::filesystem::path> engine_candidates() {
  std::vector<std::filesystem::path> out;
  if (auto exe = executable_path()) out.push_back(exe->parent_path() / kImageEngineFile);
#ifdef VELKOR_IMAGE_ENGINE_PATH
  out.emplace_back(VELKOR_IMAGE_ENGINE_PATH);
#endif
  return out;
}

std::expected<const ImageEngine*, std::string> open_engine() {
  const auto candidates = engine_candidates();
  const auto found = std::ranges::find_if(candidates, [](const auto& p) { return ::access(p.c_str(), R_OK) == 0; });
  if (found == candidates.end()) {
    std::string looked;
    for (const auto& p : candidates) looked += (looked.empty() ? "" : ", ") + p.string();
    return std::unexpected(fmt::format("图片处理组件缺失（未找到 {}：{}）", kImageEngineFile, looked));
  }
  return open_image_engine(*found);
}

const std::expected<const ImageEngine*, std::string>& engine() {
  static const auto opened = open_engine();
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

std::expected<const ImageEngine*, std::string> open_image_engine(const std::filesystem::path& file) {
  // Never closed: libvips keeps threads and caches for the life of the process.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("图片处理组件无法加载：{}", why != nullptr ? why : file.string()));
  }
  auto entry = reinterpret_cast<VelkorImageEngineEntry>(::dlsym(handle, kImageEngineEntry));
  if (entry == nullptr) return std::unexpected(fmt::format("图片处理组件无法加载：{} 缺少入口", file.string()));
  const ImageEngine* engine = entry();
  if (engine == nullptr || engine->version != kImageEngineVersion || engine->shapes != image_engine_shapes()) {
    return std::unexpected(fmt::format("图片处理组件无法加载：{} 与本程序不是同一次构建", file.string()));
  }
  return engine;
}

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
