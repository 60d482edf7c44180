#pragma once
// The tools page's PDF, document and status commands, and the page's answers to render requests.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pdf/pdf_text.hpp"

namespace velkor {
class CommandRegistry;
class ServiceBridges;
}  // namespace velkor

namespace velkor::pdf {

class RenderBridge;

struct PdfCommandDeps {
  // Answers pdf_render_done and pdf_render_error.
  std::shared_ptr<RenderBridge> render;
  // Where text extraction finds the page's renderer and text extractor.
  std::shared_ptr<const ServiceBridges> bridges;
  // A fresh OCR reader for each text extraction that needs one.
  std::function<std::expected<OcrReader, std::string>()> make_ocr;
  std::filesystem::path config_dir;
  std::function<std::vector<std::string>()> tool_names;
  std::function<std::size_t()> tool_count;
};

void register_pdf_commands(CommandRegistry& registry, PdfCommandDeps deps);

// The sources text extraction uses: the bridges' page text and renderer while they are registered.
TextSources bridge_text_sources(std::shared_ptr<const ServiceBridges> bridges,
                                std::function<std::expected<OcrReader, std::string>()> make_ocr);

}  // namespace velkor::pdf
