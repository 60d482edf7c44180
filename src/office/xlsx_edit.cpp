// Find-and-replace inside the cells of an .xlsx workbook, done in the sheet XML itself: only the cells that
// change are touched, and every other part of the package is copied over byte for byte.

#include <zip.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "office/atomic_replace.hpp"
#include "core/texts.hpp"
#include "office/sheet_grid.hpp"
#include "office/spreadsheet.hpp"
#include "office/xlsx_package.hpp"
#include "office/zip_archive.hpp"

namespace velkor::office {
namespace {

using detail::child_named;
using detail::local_name;

// Whitespace-only text that is an element's sole child is kept, so a cell holding just a space
// does not turn empty on saving. The XML declaration is kept as a node so that serialize can write
// it back.
constexpr unsigned kEditParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_declaration;

// Handled through unique_ptr, as an xml_document cannot be copied and SharedStrings keeps a plain
// pointer to its part. Only parts with changed set are serialized again.
struct Part {
  std::string name;
  pugi::xml_document doc;
  bool changed = false;
};

// load_buffer parses its own copy of the text, so the part does not depend on xml after the
// return. Read errors are passed on as they are, parse errors with the part's name.
std::expected<std::unique_ptr<Part>, std::string> load_part(ZipArchive& archive, const std::string& name) {
  auto xml = archive.read_text(name);
  if (!xml) return std::unexpected(xml.error());
  auto part = std::make_unique<Part>();
  part->name = name;
  const pugi::xml_parse_result parsed = part->doc.load_buffer(xml->data(), xml->size(), kEditParseOptions, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(render(TextCode::OfficePartNotXml, {name, parsed.description()}));
  return part;
}

std::string serialize(const pugi::xml_document& doc) {
  std::ostringstream out;
  // Raw format adds no indentation, which would otherwise become new text in the part. The flag
  // only stops pugixml from adding a default declaration; one that was parsed from the part is a
  // node and is still written.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

// The prefix ("x:") of an element's name, so new elements join its namespace.
std::string prefix_of(const pugi::xml_node& node) {
  // The colon is kept: "x:si" gives "x:" and "si" gives an empty string, so callers append the
  // local name directly.
  const std::string_view name = node.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

// Joins plain text and rich-text runs, so runs "Net " and "sales" read as "Net sales" and a match
// may span them. Other children, such as phonetic hints, add nothing.
std::string item_text(const pugi::xml_node& item) {
  std::string out;
  for (pugi::xml_node child : item.children()) {
    const std::string_view name = local_name(child);
    if (name == "t") out += child.text().get();
    if (name == "r") {
      if (pugi::xml_node t = child_named(child, "t")) out += t.text().get();
    }
  }
  return out;
}

// Replaces the children of a string item (<si> or <is>) by one plain <t>.
void set_item_text(pugi::xml_node item, const std::string& text) {
  while (item.first_child()) item.remove_child(item.first_child());
  pugi::xml_node t = item.append_child((prefix_of(item) + "t").c_str());
  t.append_attribute("xml:space") = "preserve";
  t.text().set(text.c_str());
}

// Holds views, so both strings must outlive it. Matches are taken left to right without overlap
// and inserted text is not searched again: replacing every "aa" by "b" turns "aaa" into "ba". An
// empty find would never advance pos when all is set; edit_xlsx turns it away beforehand.
struct Replacer {
  std::string_view find;
  std::string_view replacement;
  bool all;
  // The text with the first occurrence (or every one) replaced; none when `find` does not occur.
  std::optional<std::string> apply(std::string_view text) const {
    std::size_t at = text.find(find);
    if (at == std::string_view::npos) return std::nullopt;
    std::string out;
    std::size_t pos = 0;
    do {
      out.append(text.substr(pos, at - pos));
      out.append(replacement);
      pos = at + find.size();
      at = all ? text.find(find, pos) : std::string_view::npos;
    } while (at != std::string_view::npos);
    out.append(text.substr(pos));
    return out;
  }
};

// Accepts the text only if it is a finite number from first to last character: "1e3" gives 1000,
// while "12 " and "inf" give none.
std::optional<double> full_number(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Mirrors the shared string table in memory: texts_[i] is the text of the i-th <si>, which is the
// number that cells of type "s" store. Without a part the list is empty, text() returns null for
// every index, and edit_cell therefore never reaches add().
class SharedStrings {
 public:
  explicit SharedStrings(Part* part) : part_(part) {
    if (part_ == nullptr) return;
    for (pugi::xml_node si : part_->doc.document_element().children()) {
      if (local_name(si) == "si") texts_.push_back(item_text(si));
    }
  }
  // The pointer goes into texts_, so the next add() may invalidate it.
  const std::string* text(std::string_view index) const {
    std::size_t i = 0;
    const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), i);
    if (ec != std::errc() || i >= texts_.size()) return nullptr;
    return &texts_[i];
  }
  // A new item, so cells sharing the old text keep it.
  std::size_t add(const std::string& text) {
    // Items are only appended, since removing or reordering them would shift the indexes held by
    // other cells. With 40 items the new one gets index 40 and uniqueCount becomes 41. Equal texts
    // are not merged: each call adds an item.
    pugi::xml_node sst = part_->doc.document_element();
    set_item_text(sst.append_child((prefix_of(sst) + "si").c_str()), text);
    texts_.push_back(text);
    if (pugi::xml_attribute unique = sst.attribute("uniqueCount")) unique.set_value(texts_.size());
    part_->changed = true;
    return texts_.size() - 1;
  }

 private:
  Part* part_;
  std::vector<std::string> texts_;
};

// Applies the replacement to one cell; true when the cell changed. Formula cells and booleans, errors and
// dates stay as they are.
bool edit_cell(pugi::xml_node cell, const Replacer& replacer, SharedStrings& shared, bool& number_changed) {
  if (child_named(cell, "f")) return false;
  // A cell without a t attribute is numeric by default.
  const std::string type = cell.attribute("t").as_string("n");
  pugi::xml_node v = child_named(cell, "v");
  if (type == "s") {
    const std::string* text = v ? shared.text(v.text().get()) : nullptr;
    if (text == nullptr) return false;
    auto replaced = replacer.apply(*text);
    if (!replaced) return false;
    // The replaced text is a copy of its own by now, so growth of the table inside add() cannot
    // affect it.
    v.text().set(shared.add(*replaced));
    return true;
  }
  if (type == "inlineStr") {
    pugi::xml_node is = child_named(cell, "is");
    if (!is) return false;
    auto replaced = replacer.apply(item_text(is));
    if (!replaced) return false;
    set_item_text(is, *replaced);
    return true;
  }
  if (type != "n" || !v) return false;
  const auto value = full_number(v.text().get());
  if (!value) return false;
  // The search runs over the text format_number gives, not over the digits stored in the file.
  auto replaced = replacer.apply(format_number(*value));
  if (!replaced) return false;
  // A result that still reads as a number stays numeric: with 1200 formatted as "1200", replacing
  // "12" by "15" stores 1500, while replacing it by "x" gives "x00" and falls through to the
  // inline string below.
  if (const auto number = full_number(*replaced)) {
    v.text().set(format_number(*number).c_str());
    number_changed = true;
    return true;
  }
  // No longer a number: the cell becomes an inline string, keeping its style.
  cell.remove_child(v);
  // A cell may spell out t="n"; appending a second t attribute would make the XML ill-formed, so
  // an existing one is reused.
  if (pugi::xml_attribute t = cell.attribute("t")) {
    t.set_value("inlineStr");
  } else {
    cell.append_attribute("t") = "inlineStr";
  }
  set_item_text(cell.append_child((prefix_of(cell) + "is").c_str()), *replaced);
  number_changed = true;
  return true;
}

// Writes the package to `temp`: changed parts from their new text, every other member copied raw.
std::expected<void, std::string> write_package(ZipArchive& source, const std::map<std::string, std::string>& changed,
                                               const std::filesystem::path& temp) {
  int code = 0;
  zip_t* out = zip_open(temp.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (out == nullptr) {
    // There is no archive handle to ask for the message here, so it is built from the code and
    // copied before the error is released.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  // Takes the text by value because zip_strerror's message belongs to out, which zip_discard
  // frees.
  auto fail_with = [&](std::string text) -> std::expected<void, std::string> {
    zip_discard(out);
    return std::unexpected(std::move(text));
  };
  zip_t* in = static_cast<zip_t*>(source.handle());
  const auto& names = source.names();
  // The index i also addresses the member in the source archive, so names() has to be in archive
  // order. Members are added in that same order.
  for (std::size_t i = 0; i < names.size(); ++i) {
    zip_source_t* data = nullptr;
    const auto it = changed.find(names[i]);
    if (it != changed.end()) {
      // The 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the strings
      // in changed must live until then, and the source archive must stay open just as long.
      data = zip_source_buffer(out, it->second.data(), it->second.size(), 0);
    } else {
      data = zip_source_zip(out, in, i, ZIP_FL_COMPRESSED, 0, -1);
    }
    if (data == nullptr) return fail_with(zip_strerror(out));
    const zip_int64_t index = zip_file_add(out, names[i].c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // A successful zip_file_add takes over the source; after a failure it still has to be freed
      // here.
      zip_source_free(data);
      return fail_with(zip_strerror(out));
    }
    if (it != changed.end()) zip_set_file_compression(out, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  // The actual writing happens in zip_close. When it fails the handle stays open, so discarding it
  // is still required.
  if (zip_close(out) != 0) return fail_with(zip_strerror(out));
  return {};
}

}  // namespace

// Edits the parsed sheets in memory, then writes a whole new package and puts it in place of path.
// Without replace_all just the first occurrence in the first matching cell changes, going by
// sheet, row and cell order. Each changed cell is reported like "Sheet1!B2".
Result<XlsxEdit> edit_xlsx(const std::filesystem::path& path, std::string_view find, std::string_view replacement,
                           bool replace_all) {
  if (find.empty()) return fail(VelkorError::tool(render(TextCode::OfficeFindEmpty)));
  auto archive = ZipArchive::open(path);
  if (!archive) return fail(VelkorError::tool(render(TextCode::OfficeXlsxNotOpened, {archive.error()})));
  auto package = detail::read_xlsx_package(*archive);
  if (!package) return fail(VelkorError::tool(render(TextCode::OfficeXlsxNotOpened, {package.error()})));

  std::unique_ptr<Part> strings_part;
  if (package->shared_strings) {
    auto loaded = load_part(*archive, *package->shared_strings);
    if (!loaded) return fail(VelkorError::tool(render(TextCode::OfficeXlsxNotOpened, {loaded.error()})));
    strings_part = std::move(*loaded);
  }
  SharedStrings shared(strings_part.get());
  const Replacer replacer{find, replacement, replace_all};

  XlsxEdit report;
  bool number_changed = false;
  std::vector<std::unique_ptr<Part>> sheets;
  for (const auto& entry : package->sheets) {
    // Once the single replacement is made, later sheets are not even parsed.
    if (!replace_all && report.cells > 0) break;
    if (!entry.part) continue;
    auto part = load_part(*archive, *entry.part);
    if (!part) return fail(VelkorError::tool(render(TextCode::OfficeXlsxSheetUnread, {entry.name, part.error()})));
    pugi::xml_node data = child_named((*part)->doc.document_element(), "sheetData");
    for (pugi::xml_node row : data.children()) {
      if (local_name(row) != "row") continue;
      for (pugi::xml_node cell : row.children()) {
        if (local_name(cell) != "c") continue;
        if (!replace_all && report.cells > 0) break;
        if (!edit_cell(cell, replacer, shared, number_changed)) continue;
        (*part)->changed = true;
        ++report.cells;
        report.where.push_back(fmt::format("{}!{}", entry.name, cell.attribute("r").as_string()));
      }
    }
    sheets.push_back(std::move(*part));
  }
  // Nothing has been written yet at this point, so a search without a match leaves the file alone.
  if (report.cells == 0) {
    return fail(VelkorError::tool(render(TextCode::OfficeFindNothing, {find})));
  }

  // Keyed by package member name, which is how write_package finds the parts to swap.
  std::map<std::string, std::string> changed;
  for (const auto& part : sheets) {
    if (part->changed) changed[part->name] = serialize(part->doc);
  }
  if (strings_part && strings_part->changed) changed[strings_part->name] = serialize(strings_part->doc);
  // Values that formulas read have changed: have the application recalculate when it opens the file.
  if (number_changed) {
    if (auto workbook = load_part(*archive, package->workbook)) {
      if (pugi::xml_node calc = child_named((*workbook)->doc.document_element(), "calcPr")) {
        if (pugi::xml_attribute full = calc.attribute("fullCalcOnLoad")) {
          full.set_value("1");
        } else {
          calc.append_attribute("fullCalcOnLoad") = "1";
        }
        changed[package->workbook] = serialize((*workbook)->doc);
      }
    }
  }

  // All output goes to temp, and path is handed to replace_with only after write_package has
  // succeeded.
  const std::filesystem::path temp = detail::temp_beside(path);
  if (auto written = write_package(*archive, changed, temp); !written) {
    std::error_code ignored;
    // The error_code overload does not throw on a failed removal, so the write error is the one
    // reported.
    std::filesystem::remove(temp, ignored);
    return fail(VelkorError::tool(render(TextCode::OfficeXlsxNotSaved, {written.error()})));
  }
  if (auto placed = detail::replace_with(temp, path); !placed) {
    return fail(VelkorError::tool(render(TextCode::OfficeXlsxNotSaved, {placed.error().detail()})));
  }
  return report;
}

}  // namespace velkor::office
