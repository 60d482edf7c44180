/*
 * Binds the page's command names to the functions that do the work. Each registration pairs an
 * argument struct, whose kArgs maps argument names to members, with a lambda that passes the
 * values on and returns the callee's result. Edits go straight to pdf_edit.hpp; text extraction
 * first assembles its sources from the service bridges; the two render commands hand the page's
 * answer to the shared RenderBridge under the request's id. The lambdas hold their own copies of
 * the dependencies they use, so none refers to the PdfCommandDeps value after registration.
 */
#include "pdf/pdf_commands.hpp"

#include <optional>
#include <tuple>
#include <utility>

#include "core/command_registry.hpp"
#include "core/service_bridges.hpp"
#include "core/texts.hpp"
#include "pdf/document_status.hpp"
#include "pdf/pdf_edit.hpp"
#include "pdf/render_bridge.hpp"

namespace velkor::pdf {
namespace {

// kArgs stands after the members because its initializer names them, and a static member's
// initializer sees only what is declared above it. The quoted names are the command's interface,
// so a member can be renamed without changing them. Without pages the edit turns every page.
struct RotateArgs {
  std::string inputPath;
  std::string outputPath;
  std::uint32_t degrees = 0;
  std::optional<std::vector<std::uint32_t>> pages;
  static constexpr auto kArgs =
      std::tuple{command_arg("inputPath", &RotateArgs::inputPath), command_arg("outputPath", &RotateArgs::outputPath),
                 command_arg("degrees", &RotateArgs::degrees), command_arg("pages", &RotateArgs::pages)};
};

struct ExtractPagesArgs {
  std::string inputPath;
  std::vector<std::uint32_t> pages;
  std::string outputPath;
  static constexpr auto kArgs = std::tuple{command_arg("inputPath", &ExtractPagesArgs::inputPath),
                                           command_arg("pages", &ExtractPagesArgs::pages),
                                           command_arg("outputPath", &ExtractPagesArgs::outputPath)};
};

struct InOutArgs {
  std::string inputPath;
  std::string outputPath;
  static constexpr auto kArgs =
      std::tuple{command_arg("inputPath", &InOutArgs::inputPath), command_arg("outputPath", &InOutArgs::outputPath)};
};

struct ManyInArgs {
  std::vector<std::string> inputPaths;
  std::string outputPath;
  static constexpr auto kArgs = std::tuple{command_arg("inputPaths", &ManyInArgs::inputPaths),
                                           command_arg("outputPath", &ManyInArgs::outputPath)};
};

struct PathArgs {
  std::string path;
  static constexpr auto kArgs = std::tuple{command_arg("path", &PathArgs::path)};
};

// An absent maxPages stays empty here; pdf_extract_text picks the default.
struct TextArgs {
  std::string path;
  std::optional<std::uint32_t> maxPages;
  static constexpr auto kArgs =
      std::tuple{command_arg("path", &TextArgs::path), command_arg("maxPages", &TextArgs::maxPages)};
};

struct DoneArgs {
  std::string requestId;
  std::vector<std::string> pages;
  static constexpr auto kArgs =
      std::tuple{command_arg("requestId", &DoneArgs::requestId), command_arg("pages", &DoneArgs::pages)};
};

struct ErrorArgs {
  std::string requestId;
  std::string error;
  static constexpr auto kArgs =
      std::tuple{command_arg("requestId", &ErrorArgs::requestId), command_arg("error", &ErrorArgs::error)};
};

}  // namespace

// Runs anew for each extraction, so a bridge set after registration counts from the next call on.
// A function left empty tells pdf_extract_text to pass over that source; with no bridges only the
// file's own text layer is left.
TextSources bridge_text_sources(std::shared_ptr<const ServiceBridges> bridges,
                                std::function<std::expected<OcrReader, std::string>()> make_ocr) {
  TextSources sources;
  if (!bridges) return sources;
  if (bridges->extract_pdf_text.is_set()) {
    sources.page_text = [bridges](const std::string& path, std::uint32_t max) {
      return bridges->extract_pdf_texts(path, max);
    };
  }
  if (bridges->render_pdf.is_set()) {
    sources.render = [bridges](const std::string& path, const std::vector<std::uint32_t>& pages) {
      // The count equals the list's length: pages {2, 5} are asked for with 2.
      return bridges->render_pdf_pages(path, pages, static_cast<std::uint32_t>(pages.size()));
    };
    // OCR works on rendered images, so the reader's factory is handed over only along with a
    // renderer.
    sources.make_ocr = std::move(make_ocr);
  }
  return sources;
}

void register_pdf_commands(CommandRegistry& registry, PdfCommandDeps deps) {
  // Every command runs on the dispatcher's blocking pool, the bridge waits included.
  registry.add_typed<RotateArgs>("pdf_rotate", [](RotateArgs a) {
    return pdf_rotate(a.inputPath, a.outputPath, a.degrees, a.pages);
  });
  registry.add_typed<ExtractPagesArgs>("pdf_extract_pages", [](ExtractPagesArgs a) {
    return pdf_extract_pages(a.inputPath, a.pages, a.outputPath);
  });
  registry.add_typed<InOutArgs>("pdf_compress", [](InOutArgs a) { return pdf_compress(a.inputPath, a.outputPath); });
  registry.add_typed<ManyInArgs>("pdf_merge", [](ManyInArgs a) { return pdf_merge(a.inputPaths, a.outputPath); });
  registry.add_typed<ManyInArgs>("pdf_images_to_pdf",
                                 [](ManyInArgs a) { return pdf_images_to_pdf(a.inputPaths, a.outputPath); });
  registry.add_typed<PathArgs>("pdf_page_count", [](PathArgs a) { return pdf_page_count(a.path); });
  registry.add_typed<TextArgs>("pdf_extract_text", [bridges = deps.bridges, make_ocr = deps.make_ocr](TextArgs a) {
    return pdf_extract_text(a.path, a.maxPages, bridge_text_sources(bridges, make_ocr));
  });
  registry.add_typed<DoneArgs>("pdf_render_done", [render = deps.render](DoneArgs a) -> std::expected<void, std::string> {
    // The capture named render hides the function of that name, hence the full qualification.
    // Without a bridge any id gets the unknown-request answer.
    if (!render) return std::unexpected(velkor::render(TextCode::PdfRenderRequestUnknown, {a.requestId}));
    return render->settle(a.requestId, std::move(a.pages));
  });
  registry.add_typed<ErrorArgs>("pdf_render_error", [render = deps.render](ErrorArgs a) -> std::expected<void, std::string> {
    if (!render) return std::unexpected(velkor::render(TextCode::PdfRenderRequestUnknown, {a.requestId}));
    // Settles the request through the same call as pdf_render_done, with the page's text as the
    // error instead of a list of pages.
    return render->settle(a.requestId, std::unexpected(std::move(a.error)));
  });
  registry.add_typed<PathArgs>("doc_extract_text", [](PathArgs a) { return doc_extract_text(a.path); });
  registry.add_typed<NoArgs>("get_hooks_status", [dir = deps.config_dir](NoArgs) { return hooks_status(dir); });
  registry.add_typed<NoArgs>("get_desktop_status",
                             [names = deps.tool_names, count = deps.tool_count](NoArgs) {
                               // Both callbacks are optional: calling an empty std::function
                               // throws, so an unset one stands for no names or a count of 0.
                               return desktop_status(names ? names() : std::vector<std::string>{},
                                                     count ? count() : 0);
                             });
}

}  // namespace velkor::pdf
