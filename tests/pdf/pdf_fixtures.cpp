/*
 * Builds small PDFs, either byte by byte or through external command-line tools, and asks other
 * tools what a finished PDF contains. Most tool calls go through one helper that throws on a
 * failed start or a failed exit, so callers work with captured output and never look at a status.
 * The hand-written form computes its own cross-reference offsets, while the QDF form is edited as
 * text and then repaired by fix-qdf. Sources and intermediate files are left beside the results in
 * the caller's directory; a rendered page uses a temporary directory of its own.
 */
#include "pdf_fixtures.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/bounded_json.hpp"
#include "support/temp_env.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"

namespace velkor::pdf::testing {
namespace {

constexpr auto kToolBound = std::chrono::seconds(60);

// A tool run that must succeed (a missing tool fails the test, it never skips it).
std::string run(const std::string& program, const std::vector<std::string>& args) {
  // Two failures are told apart: no result at all means the program did not start, while an
  // unsuccessful status reports what it wrote to its error stream.
  auto ran = velkor::run_capture(program, args, kToolBound);
  if (!ran) throw std::runtime_error(program + " could not start: " + ran.error().to_string());
  if (!ran->status.success()) throw std::runtime_error(program + " failed: " + ran->err);
  return ran->out;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // One check after the write also covers a failed open, because the stream then stays in its
  // failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_pdf(const std::filesystem::path& path, const std::vector<std::string>& bodies) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the object's own number.
    // The header above is 15 bytes, so object 1 is recorded at 15.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, bodies[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", bodies.size() + 1);
  // Each entry must be exactly 20 bytes, the space before the newline included, since readers find
  // entries by multiplication. Offset 15 becomes "0000000015 00000 n ".
  for (const std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", bodies.size() + 1, xref);
  write_file(path, out);
}

void write_inherited_pdf(const std::filesystem::path& path) {
  // Length counts the operators alone; the newline before endstream is outside it.
  auto content = [](int n) {
    const std::string ops = fmt::format("BT /F1 24 Tf 30 100 Td (Tree {}) Tj ET 0 0 m 120 60 l S", n);
    return fmt::format("<< /Length {} >>\nstream\n{}\nendstream", ops.size(), ops);
  };
  // Position decides the object number, so inserting or reordering a body breaks the references.
  // Contents are objects 6 to 8, the child node is 9 and its page is 10.
  write_pdf(path, {
      "<< /Type /Catalog /Pages 2 0 R /PageMode /UseOutlines >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R 9 0 R] /Count 3 /MediaBox [0 0 300 200] /Rotate 90 "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>",
      "<< /Type /Page /Parent 2 0 R /Contents 7 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      content(1),
      content(2),
      content(3),
      "<< /Type /Pages /Parent 2 0 R /Kids [10 0 R] /Count 1 /MediaBox [0 0 400 250] >>",
      "<< /Type /Page /Parent 9 0 R /Contents 8 0 R >>",
  });
}

void make_ps2pdf(const std::filesystem::path& path, int pages, const std::string& label, int width, int height) {
  std::string ps = fmt::format("%!PS\n<< /PageSize [{} {}] >> setpagedevice\n/Helvetica findfont 28 scalefont setfont\n",
                               width, height);
  for (int n = 1; n <= pages; ++n) {
    ps += fmt::format("40 {} moveto ({} {}) show 40 40 moveto {} {} lineto stroke showpage\n", height / 2, label, n,
                      width - 40, height - 40);
  }
  // The PostScript source stays next to the PDF: "three.pdf" leaves "three.pdf.ps".
  const std::filesystem::path source = path.string() + ".ps";
  write_file(source, ps);
  run("ps2pdf", {source.string(), path.string()});
}

void make_img2pdf(const std::filesystem::path& dir, const std::filesystem::path& path) {
  const auto png = dir / "img2pdf-source.png";
  run("convert", {"-size", "120x80", "gradient:red-blue", png.string()});
  run("img2pdf", {png.string(), "-o", path.string()});
}

void make_qdf_inherited(const std::filesystem::path& dir, const std::filesystem::path& path) {
  const auto plain = dir / "qdf-source.pdf";
  const auto qdf = dir / "qdf-form.pdf";
  make_ps2pdf(plain, 2, "Edit", 500, 300);
  // Object streams are disabled so that the page dictionaries stay readable text for the edits
  // below.
  run("qpdf", {"--qdf", "--object-streams=disable", plain.string(), qdf.string()});
  std::string text = read_file(qdf);
  // Every page's own MediaBox and Rotate go; the root node gets one, and a rotation, for all of them.
  std::size_t at = 0;
  while ((at = text.find("  /MediaBox [\n", at)) != std::string::npos) {
    const auto end = text.find("  ]\n", at);
    if (end == std::string::npos) throw std::runtime_error("unexpected QDF form");
    // The 4 is the length of the closing bracket's line. The search position stays put, as the
    // following text has moved up to it.
    text.erase(at, end + 4 - at);
  }
  for (std::size_t r; (r = text.find("  /Rotate 0\n")) != std::string::npos;) text.erase(r, 12);
  const auto pages = text.find("  /Type /Pages\n");
  if (pages == std::string::npos) throw std::runtime_error("no page tree in the QDF form");
  // Inserting before the Type line puts both keys inside that node's dictionary, where the pages
  // inherit them.
  text.insert(pages, "  /MediaBox [ 0 0 500 300 ]\n  /Rotate 180\n");
  write_file(qdf, text);
  // The edits shifted byte offsets, so fix-qdf rebuilds the cross-reference data; its standard
  // output is the finished file.
  write_file(path, run("fix-qdf", {qdf.string()}));
}

bool qpdf_check(const std::filesystem::path& path) {
  // Calls run_capture directly because a failed check is an answer here, not an exception.
  auto ran = velkor::run_capture("qpdf", {"--check", path.string()}, kToolBound);
  if (!ran) throw std::runtime_error("qpdf could not start");
  return ran->status.success();
}

int pdfinfo_pages(const std::filesystem::path& path) {
  const std::string out = run("pdfinfo", {path.string()});
  const auto at = out.find("Pages:");
  // Output without a page count gives -1, which no real document can match.
  if (at == std::string::npos) return -1;
  return std::stoi(out.substr(at + 6));
}

PageBox page_box(const std::filesystem::path& path, int page) {
  const std::string n = std::to_string(page);
  const std::string out = run("pdfinfo", {"-f", n, "-l", n, path.string()});
  PageBox box;
  // pdfinfo pads the page number to four columns, so page 1 is looked up as "Page    1 size: ".
  // Without a match the size stays empty and the rotation 0.
  const std::string size_key = fmt::format("Page {:>4} size: ", page);
  if (auto at = out.find(size_key); at != std::string::npos) {
    const auto start = at + size_key.size();
    const auto end = out.find(" pts", start);
    box.size = out.substr(start, end - start);
    box.size.erase(0, box.size.find_first_not_of(' '));
  }
  const std::string rot_key = fmt::format("Page {:>4} rot:", page);
  if (auto at = out.find(rot_key); at != std::string::npos) box.rotation = std::stoi(out.substr(at + rot_key.size()));
  return box;
}

std::string page_text(const std::filesystem::path& path, int page) {
  const std::string n = std::to_string(page);
  return run("pdftotext", {"-f", n, "-l", n, "-layout", path.string(), "-"});
}

std::string rendered_page(const std::filesystem::path& path, int page) {
  velkor::testing::TempDir dir;
  const std::string n = std::to_string(page);
  const auto stem = dir / "page";
  // With -singlefile the output name gets no page number, so it is known to be page.pgm.
  run("pdftoppm", {"-gray", "-r", "24", "-f", n, "-l", n, "-singlefile", path.string(), stem.string()});
  return read_file(stem.string() + ".pgm");
}

std::vector<std::pair<std::string, int>> outline(const std::filesystem::path& path) {
  const std::string out = run("qpdf", {"--json=2", "--json-key=outlines", path.string()});
  auto json = parse_json(out);
  if (!json) throw std::runtime_error("qpdf's JSON did not parse");
  std::vector<std::pair<std::string, int>> items;
  // Walks the top-level bookmarks only, without descending into their children. A missing title
  // reads as empty and a missing page as 0.
  for (const auto& item : (*json)["outlines"]) {
    items.emplace_back(item.value("title", ""), item.value("destpageposfrom1", 0));
  }
  return items;
}

}  // namespace velkor::pdf::testing
