// Opening the PDF text module: once, on the first read, found beside the executable or where the build
// wrote it. A module that is missing or does not load makes each read answer why.

#include "office/pdf_text_engine.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/paths.hpp"

namespace velkor::office {

std::expected<const PdfTextEngine*, std::string> open_pdf_text_engine(const std::filesystem::path& file) {
  // Never closed: poppler keeps its global parameters for the life of the process.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("the PDF text module does not load: {}", why != nullptr ? why : file.string()));
  }
  auto entry = reinterpret_cast<VelkorPdfTextEngineEntry>(::dlsym(handle, kPdfTextEngineEntry));
  if (entry == nullptr) return std::unexpected(fmt::format("the PDF text module {} has no entry", file.string()));
  const PdfTextEngine* engine = entry();
  if (engine == nullptr || engine->version != kPdfTextEngineVersion || engine->shapes != pdf_text_engine_shapes()) {
    return std::unexpected(fmt::format("the PDF text module {} is not of this build", file.string()));
  }
  return engine;
}

const std::expected<const PdfTextEngine*, std::string>& pdf_text_engine() {
  static const auto opened = []() -> std::expected<const PdfTextEngine*, std::string> {
    // Beside the executable (the installed layout, and the program in its build folder), then where this
    // build wrote it (tests and benches, whose executables live elsewhere).
    std::vector<std::filesystem::path> candidates;
    if (auto exe = executable_path()) candidates.push_back(exe->parent_path() / kPdfTextEngineFile);
#ifdef VELKOR_PDF_TEXT_ENGINE_PATH
    candidates.emplace_back(VELKOR_PDF_TEXT_ENGINE_PATH);
#endif
    std::string looked;
    for (const auto& p : candidates) {
      if (::access(p.c_str(), R_OK) != 0) {
        looked += (looked.empty() ? "" : ", ") + p.string();
        continue;
      }
      auto engine = open_pdf_text_engine(p);
      // Poppler writes its parser complaints to standard error; they belong in the debug log.
      if (engine) (*engine)->route_messages([](const std::string& message) { VLOG_DEBUG("[pdf] {}", message); });
      return engine;
    }
    return std::unexpected(fmt::format("the PDF text module {} is missing (looked in: {})", kPdfTextEngineFile, looked));
  }();
  return opened;
}

}  // namespace velkor::office
