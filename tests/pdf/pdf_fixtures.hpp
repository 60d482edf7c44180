#pragma once
// Input PDFs made the ways users' files are made, and the poppler and qpdf tools that judge the outputs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "utils/json.hpp"

namespace velkor::pdf::testing {

// A command's answer as the page receives it, or its error.
template <typename T>
std::expected<Json, std::string> as_json(std::expected<T, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Json(*answer);
}

// A PDF of these object bodies (object i + 1 is bodies[i]) with a correct cross-reference table and the
// trailer's Root at object 1.
void write_pdf(const std::filesystem::path& path, const std::vector<std::string>& bodies);

// Three pages "Tree 1" .. "Tree 3" that own nothing but their contents: Resources (the font), MediaBox
// 300 x 200 and Rotate 90 come from the root node; page 3 sits under a child node whose MediaBox is
// 400 x 250.
void write_inherited_pdf(const std::filesystem::path& path);

// Ghostscript's ps2pdf output: `pages` pages of `width` x `height` points showing "<label> <n>".
void make_ps2pdf(const std::filesystem::path& path, int pages, const std::string& label, int width = 595,
                 int height = 842);

// img2pdf of a 120 x 80 PNG.
void make_img2pdf(const std::filesystem::path& dir, const std::filesystem::path& path);

// A Ghostscript file turned into qpdf's editable form, its pages' Rotate and MediaBox moved onto the page
// tree's root, and back through fix-qdf: a QDF edit whose pages inherit.
void make_qdf_inherited(const std::filesystem::path& dir, const std::filesystem::path& path);

bool qpdf_check(const std::filesystem::path& path);
int pdfinfo_pages(const std::filesystem::path& path);

struct PageBox {
  std::string size;  // "300 x 200"
  int rotation = 0;
};
PageBox page_box(const std::filesystem::path& path, int page);

std::string page_text(const std::filesystem::path& path, int page);

// The page rendered by pdftoppm, grey, at a low resolution: the bytes of its PGM file.
std::string rendered_page(const std::filesystem::path& path, int page);

// Bookmark titles with the page number each leads to, from qpdf's JSON.
std::vector<std::pair<std::string, int>> outline(const std::filesystem::path& path);

std::string read_file(const std::filesystem::path& path);

}  // namespace velkor::pdf::testing
