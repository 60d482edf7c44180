/*
 * Works out which members of an .xlsx package hold the workbook, its shared strings and each
 * sheet. It starts at the package's root relationships, moves to the workbook and that part's own
 * relationships, then matches sheet ids against them. Targets are turned into plain member names
 * on the way, so callers can read them straight from the archive. Only an unreadable workbook part
 * is an error; absent relationships fall back to the usual names or leave a sheet without a part.
 */
#include "office/xlsx_package.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <map>

#include "core/texts.hpp"
#include "office/sheet_grid.hpp"
#include "office/zip_archive.hpp"

namespace velkor::office::detail {
namespace {

std::expected<pugi::xml_document, std::string> parse_part(ZipArchive& archive, const std::string& name) {
  auto xml = archive.read_text(name);
  if (!xml) return std::unexpected(xml.error());
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml->data(), xml->size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(render(TextCode::OfficePartNotXml, {name, parsed.description()}));
  return doc;
}

// Id → (type, target) of a relationships part; empty when the part is missing or broken.
std::map<std::string, std::pair<std::string, std::string>> relationships(ZipArchive& archive, const std::string& name) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  if (!archive.contains(name)) return out;
  auto doc = parse_part(archive, name);
  if (!doc) return out;
  for (pugi::xml_node rel : doc->document_element().children()) {
    if (local_name(rel) != "Relationship") continue;
    out[rel.attribute("Id").as_string()] = {rel.attribute("Type").as_string(), rel.attribute("Target").as_string()};
  }
  return out;
}

// The result is a view into part: "xl/workbook.xml" gives "xl", and a name without a slash gives
// an empty folder.
std::string_view folder_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash);
}

std::string file_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return std::string(slash == std::string_view::npos ? part : part.substr(slash + 1));
}

}  // namespace

// Resolves target against the folder base: "xl" and "../docs/a.xml" give "docs/a.xml". A leading
// slash makes base irrelevant, and the result never starts with one, as member names do not
// either. A ".." at the root is dropped.
std::string resolve_part(std::string_view base, std::string_view target) {
  std::vector<std::string_view> parts;
  auto push = [&parts](std::string_view path) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
      std::size_t end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view segment = path.substr(pos, end - pos);
      if (segment == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!segment.empty() && segment != ".") {
        parts.push_back(segment);
      }
      pos = end + 1;
    }
  };
  if (!target.starts_with('/')) push(base);
  push(target);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out;
}

std::expected<XlsxPackage, std::string> read_xlsx_package(ZipArchive& archive) {
  XlsxPackage package;
  package.workbook = "xl/workbook.xml";
  for (const auto& [id, rel] : relationships(archive, "_rels/.rels")) {
    if (rel.first.ends_with("/officeDocument")) package.workbook = resolve_part("", rel.second);
  }
  auto workbook = parse_part(archive, package.workbook);
  if (!workbook) return std::unexpected(workbook.error());
  // Views package.workbook, so that string must not change from here on.
  const std::string_view folder = folder_of(package.workbook);
  // For "xl/workbook.xml" this is "xl/_rels/workbook.xml.rels".
  const auto rels = relationships(archive, resolve_part(folder, "_rels/" + file_of(package.workbook) + ".rels"));
  for (const auto& [id, rel] : rels) {
    if (rel.first.ends_with("/sharedStrings")) package.shared_strings = resolve_part(folder, rel.second);
  }
  if (!package.shared_strings && archive.contains(resolve_part(folder, "sharedStrings.xml"))) {
    package.shared_strings = resolve_part(folder, "sharedStrings.xml");
  }
  pugi::xml_node sheets;
  for (pugi::xml_node child : workbook->document_element().children()) {
    if (local_name(child) == "sheets") sheets = child;
  }
  for (pugi::xml_node sheet : sheets.children()) {
    if (local_name(sheet) != "sheet") continue;
    // The part stays empty if no relationship matches; edit_xlsx passes over such sheets.
    XlsxSheetEntry entry{sheet.attribute("name").as_string(), std::nullopt};
    for (pugi::xml_attribute attr : sheet.attributes()) {
      const std::string_view name = attr.name();
      // The namespace prefix is free to vary, so any ":id" counts, while "sheetId" does not match.
      if (name == "id" || name.ends_with(":id")) {
        if (const auto it = rels.find(attr.as_string()); it != rels.end()) entry.part = resolve_part(folder, it->second.second);
      }
    }
    package.sheets.push_back(std::move(entry));
  }
  return package;
}

}  // namespace velkor::office::detail
