// PDF pages without a text layer read by the OCR engine on the real models: a mixed document through the
// render bridge (its header, the blocks in page order, the OCR page limit and its left-over line), a
// scanned one, and the failures that say what is missing. The bridge here is poppler's command-line tools
// (pdftotext, pdftoppm) in place of the shell's web view; fixtures are made with Ghostscript, ImageMagick,
// img2pdf and pdfunite once per program.

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "core/service_bridges.hpp"
#include "model_fixtures.hpp"
#include "pdf/pdf_fixtures.hpp"
#include "office/document_reader.hpp"
#include "perception/paddle_ocr.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::perception {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto run = run_capture(program, args, 60s);
  EXPECT_TRUE(run && run->status.success()) << program << ": " << (run ? run->err : run.error().to_string());
  return run ? run->out : std::string();
}

// A PDF of pictures only: one page per text, each drawn by ImageMagick at 96 dpi.
fs::path scanned_pdf(const velkor::testing::TempDir& dir, const std::string& name, const std::vector<std::string>& texts) {
  std::vector<std::string> args = {"--pagesize", "A5^T", "-o", (dir / name).string()};
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const fs::path png = dir / fmt::format("{}-{}.png", name, k);
    run_ok("convert", {"-size", "794x559", "xc:white", "-fill", "black", "-font",
                       "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "-pointsize", "32", "-annotate", "+60+120",
                       texts[k], "-density", "96", "-units", "PixelsPerInch", png.string()});
    args.push_back(png.string());
  }
  run_ok("img2pdf", args);
  return dir / name;
}

std::size_t page_count(const fs::path& pdf) {
  const std::string info = run_ok("pdfinfo", {pdf.string()});
  const auto at = info.find("Pages:");
  return at == std::string::npos ? 0 : std::stoul(info.substr(at + 6));
}

// The shell's two PDF services, done by poppler's tools: page texts, and pages rendered to PNG at 96 dpi.
struct PopplerBridge {
  ServiceBridges bridges;
  PopplerBridge() {
    bridges.extract_pdf_text.set_once([](const std::string& path, std::uint32_t max) -> std::expected<render_bridge::PageTexts, std::string> {
      render_bridge::PageTexts texts;
      const std::size_t pages = std::min<std::size_t>(page_count(path), max);
      for (std::size_t k = 1; k <= pages; ++k) {
        texts.push_back(run_ok("pdftotext", {"-f", std::to_string(k), "-l", std::to_string(k), path, "-"}));
      }
      return texts;
    });
    bridges.render_pdf.set_once([](const std::string& path, std::uint32_t max,
                                   const std::optional<std::vector<std::uint32_t>>& pages)
                                    -> std::expected<render_bridge::PageImages, std::string> {
      std::vector<std::uint32_t> wanted = pages.value_or(std::vector<std::uint32_t>{});
      if (!pages) {
        for (std::uint32_t k = 1; k <= std::min<std::size_t>(page_count(path), max); ++k) wanted.push_back(k);
      }
      velkor::testing::TempDir out;
      render_bridge::PageImages images;
      for (auto k : wanted) {
        const fs::path stem = out / fmt::format("p{}", k);
        run_ok("pdftoppm", {"-r", "96", "-png", "-singlefile", "-f", std::to_string(k), "-l", std::to_string(k), path,
                            stem.string()});
        auto bytes = read_file_bytes(stem.string() + ".png");
        if (!bytes) return std::unexpected(bytes.error().to_string());
        images.emplace_back(bytes->begin(), bytes->end());
      }
      return images;
    });
  }
};

// The OCR engine on the real model files, shared by the tests of this file. Its reading of a page is kept by
// the page's pixels: the engine is deterministic, and under the sanitizers a page takes seconds, so a page that
// several reads (and both tests) hand over is read once per program; each read still gets the engine's words.
office::PdfHelpers helpers_with_engine(const ServiceBridges* bridges) {
  static std::optional<PaddleOcr> engine = [] {
    static velkor::testing::TempDir dir;
    auto made = PaddleOcr::create_from(testing::real_models_folder(dir / "models"));
    EXPECT_TRUE(made) << made.error();
    return made ? std::optional<PaddleOcr>(std::move(*made)) : std::nullopt;
  }();
  office::PdfHelpers helpers;
  helpers.bridges = bridges;
  helpers.ocr = [](const office::PageImage& page) -> std::expected<std::string, std::string> {
    static std::map<std::string, std::expected<std::string, std::string>> read;
    if (!engine) return std::unexpected(std::string("no engine"));
    std::string key = fmt::format("{}x{}:", page.width, page.height);
    key.append(reinterpret_cast<const char*>(page.rgb.data()), page.rgb.size());
    auto at = read.find(key);
    if (at == read.end()) at = read.emplace(std::move(key), engine->ocr_image(RgbImage{page.width, page.height, page.rgb})).first;
    return at->second;
  };
  return helpers;
}

std::string read_ok(const fs::path& pdf, const office::PdfHelpers& helpers) {
  auto read = office::read_office(pdf.string(), helpers);
  EXPECT_TRUE(read && *read) << (read && !*read ? read->error().detail() : "not a document");
  return read && *read ? **read : std::string();
}

fs::path mixed_pdf(const velkor::testing::TempDir& dir, const fs::path& scans) {
  const fs::path first = dir / "first.pdf", last = dir / "last.pdf", mixed = dir / "mixed.pdf";
  pdf::testing::make_ps2pdf(first, 1, "Introduction");
  pdf::testing::make_ps2pdf(last, 1, "Closing");
  run_ok("pdfunite", {first.string(), scans.string(), last.string(), mixed.string()});
  return mixed;
}

// The documents of this file, made once per program: two picture pages (a Latin and a Chinese line) alone,
// and the same pages between two text pages.
struct Documents {
  velkor::testing::TempDir dir;
  fs::path scans = scanned_pdf(dir, "scans.pdf", {"Scanned invoice 4711", "扫描的合同第二页"});
  fs::path mixed = mixed_pdf(dir, scans);
};

const Documents& documents() {
  static const Documents made;
  return made;
}

TEST(PdfOcr, AMixedDocumentReadsItsPicturePagesByOcrInPageOrder) {
  PopplerBridge bridge;
  const std::string path = documents().mixed.string();

  const std::string text = read_ok(path, helpers_with_engine(&bridge.bridges));
  const std::string body = "--- Page 1 ---\nIntroduction 1\n"
                           "--- Page 2 (OCR) ---\nScanned invoice 4711\n"
                           "--- Page 3 (OCR) ---\n扫描的合同第二页\n"
                           "--- Page 4 ---\nClosing 1\n";
  EXPECT_EQ(text, fmt::format("{} (pdf mixed, {} chars, 4 pages, 2 pages OCR)\n{}", path, body.size(),
                              trim_white_space(body)));

  // One page over the limit: the first picture page is read, the other is named as left out.
  auto limited = helpers_with_engine(&bridge.bridges);
  limited.ocr_page_limit = 1;
  const std::string cut = read_ok(path, limited);
  const std::string cut_body = "--- Page 1 ---\nIntroduction 1\n"
                               "--- Page 2 (OCR) ---\nScanned invoice 4711\n"
                               "--- Page 4 ---\nClosing 1\n"
                               "--- 其余 1 页无文本层，超出单次 OCR 上限（1 页），未处理 ---\n";
  EXPECT_EQ(cut, fmt::format("{} (pdf mixed, {} chars, 4 pages, 1 pages OCR)\n{}", path, cut_body.size(),
                             trim_white_space(cut_body)));

  // Without the shell, the file is parsed here and its picture pages have no text.
  EXPECT_TRUE(read_ok(path, helpers_with_engine(nullptr)).starts_with(path + " (pdf parsed, "));
}

TEST(PdfOcr, AScannedDocumentIsReadByOcrOrSaysWhatIsMissing) {
  const fs::path scan = documents().scans;
  PopplerBridge bridge;
  const std::string text = read_ok(scan, helpers_with_engine(&bridge.bridges));
  const std::string body = "--- Page 1 (OCR) ---\nScanned invoice 4711\n--- Page 2 (OCR) ---\n扫描的合同第二页\n";
  EXPECT_EQ(text, fmt::format("{} (pdf OCR, {} chars, 2 pages)\n{}", scan.string(), body.size(), trim_white_space(body)));

  const auto failure = [&](const office::PdfHelpers& helpers) {
    auto read = office::read_office(scan.string(), helpers);
    EXPECT_TRUE(read && !*read);
    return read && !*read ? read->error().detail() : std::string();
  };
  const std::string first_line = "PDF 不含可提取文本（可能是纯扫描件）: " + scan.string() + "\n";
  // No shell: nothing renders the pages.
  EXPECT_EQ(failure(helpers_with_engine(nullptr)),
            first_line + "OCR 兜底不可用: " + std::string(render_bridge::kRenderUnavailable));
  // A shell but an engine that cannot load: its message tells what to fix.
  auto broken = helpers_with_engine(&bridge.bridges);
  broken.ocr = [](const office::PageImage&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("检测模型未找到: /nowhere/ch_PP-OCRv4_det.onnx"));
  };
  EXPECT_EQ(failure(broken), first_line + "OCR 兜底执行完成但未识别到任何文本（OCR 失败: 检测模型未找到: "
                                          "/nowhere/ch_PP-OCRv4_det.onnx）");
}

}  // namespace
}  // namespace velkor::perception
