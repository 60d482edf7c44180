// .xlsx workbooks: the sheet list of xl/workbook.xml and its relationships, shared strings, and each
// worksheet's cells as text.

#include <expat.h>
#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <type_traits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "office/sheet_grid.hpp"
#include "core/texts.hpp"
#include "office/spreadsheet.hpp"
#include "office/xlsx_package.hpp"
#include "office/zip_archive.hpp"

namespace velkor::office {
namespace {

using detail::child_named;
using detail::local_name;
using detail::number_text;

// Default parsing drops text that is only whitespace. The added flag keeps it where it is an
// element's sole child, so <t> </t> still gives one space while indentation between rows and cells
// adds no nodes.
constexpr unsigned kSheetParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

// pugixml copies the buffer here, so the tree does not depend on `xml` afterwards. A refusal
// carries the byte offset where parsing stopped.
std::expected<pugi::xml_document, std::string> parse_xml(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), kSheetParseOptions, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(render(TextCode::OfficeXmlUnparsed, {fmt::format("{}", parsed.offset), parsed.description()}));
  return doc;
}

// The text of a string item (<si> or <is>): its own <t> and the <t> of each rich-text run, phonetic
// runs (<rPh>) left out.
std::string string_item_text(const pugi::xml_node& item) {
  std::string out;
  for (pugi::xml_node child : item.children()) {
    const std::string_view name = local_name(child);
    if (name == "t") {
      out += child.text().get();
    } else if (name == "r") {
      if (pugi::xml_node t = child_named(child, "t")) out += t.text().get();
    }
  }
  return out;
}

// "B12" → (11, 1), 0-based; none when the reference is not letters then digits.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_ref(std::string_view ref) {
  std::uint64_t col = 0;
  std::size_t i = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    const char c = static_cast<char>(ref[i] & ~0x20);
    // Letters are base 26 digits running from 1 to 26, not 0 to 25: "AA" gives 1 * 26 + 1 = 27,
    // which the final subtraction turns into index 26.
    col = col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
    // Checked after each letter, so the next multiplication cannot wrap 64 bits however long the
    // run of letters is.
    if (col > (std::uint64_t{1} << 32)) return std::nullopt;
    ++i;
  }
  if (i == 0 || i == ref.size()) return std::nullopt;
  std::uint64_t row = 0;
  const auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
  // Row 0 is refused because row - 1 would wrap to the largest 64-bit value. The comparison of
  // `end` refuses trailing characters, as in "B12x".
  if (ec != std::errc() || end != ref.data() + ref.size() || row == 0) return std::nullopt;
  return std::pair{row - 1, col - 1};
}

// The `t` attribute decides how <v> is read, and a cell without one counts as a number ("n").
// Types not matched below also end in the number branch.
std::string cell_text(const pugi::xml_node& cell, const std::vector<std::string>& shared) {
  const std::string_view type = cell.attribute("t").as_string("n");
  const pugi::xml_node v = child_named(cell, "v");
  const std::string_view raw = v ? std::string_view(v.text().get()) : std::string_view();
  if (type == "s") {
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
    // A missing, unreadable or out-of-range index gives an empty cell; the sheet as a whole is
    // still read.
    if (ec != std::errc() || index >= shared.size()) return {};
    return shared[index];
  }
  if (type == "inlineStr") {
    if (pugi::xml_node is = child_named(cell, "is")) return string_item_text(is);
    return std::string(raw);
  }
  if (type == "b") return raw == "1" ? "true" : raw == "0" ? "false" : std::string(raw);
  // An external value still being fetched is stored as "#GETTING_DATA"; every reader shows it as "#DATA!".
  if (type == "e") return raw == "#GETTING_DATA" ? std::string("#DATA!") : std::string(raw);
  if (type == "str" || type == "d") return std::string(raw);
  if (raw.empty()) return {};
  return number_text(raw);
}

}  // namespace

namespace {

// The shared strings part read by expat, element by element: the tree of ten million strings took
// gigabytes for an answer of a few hundred bytes. Names arrive as "namespace\x01local" (or the local name
// alone); the text of a <t> directly inside <si>, or inside an <r> of it, is the string's.
struct SharedStringsReader {
  explicit SharedStringsReader(const ReadLimits& limits) : limits(limits) {}
  // Kept by reference, so the limits given to the constructor must outlive the reader.
  const ReadLimits& limits;
  std::vector<std::string> out;
  std::vector<std::string_view> open;  // the local names of the elements open now
  std::string current;
  bool in_item = false;
  bool collecting = false;
  // Bytes charged for the finished strings. Each costs its string object as well as its text, so a
  // long run of empty <si/> items still reaches the cap.
  std::uint64_t held = 0;
  // Set just before the parse is stopped, so that feed can tell the cap from malformed XML.
  bool over = false;
  XML_Parser parser = nullptr;

  static std::string_view local(const XML_Char* name) {
    std::string_view n(name);
    const auto sep = n.rfind('\x01');
    return sep == std::string_view::npos ? n : n.substr(sep + 1);
  }
  // The names of interest, kept as views of constants (open elements of other names are "").
  static std::string_view known(std::string_view name) {
    // expat's name buffer is good only during the callback, so `open` must hold views of these
    // literals instead of views into the name it was given.
    for (std::string_view k : {"si", "t", "r", "rPh"})
      if (name == k) return k;
    return {};
  }
  void start(const XML_Char* name) {
    const std::string_view n = known(local(name));
    // Taken before this element is pushed, so back() is the parent and the entry before it the
    // grandparent. A <t> under <rPh> matches neither accepted shape and is left out.
    const std::string_view parent = open.empty() ? std::string_view() : open.back();
    if (n == "si" && !in_item) {
      in_item = true;
      current.clear();
    } else if (n == "t" && in_item && (parent == "si" || (parent == "r" && open.size() >= 2 && open[open.size() - 2] == "si"))) {
      collecting = true;
    }
    // Pushed for unknown names too, as an empty view: end() pops one entry per closing tag, and
    // the depths would drift apart otherwise.
    open.push_back(n);
  }
  void end() {
    const std::string_view n = open.empty() ? std::string_view() : open.back();
    if (!open.empty()) open.pop_back();
    if (n == "t") collecting = false;
    // An item is finished when no outer "si" remains open, so a nested <si> does not cut the
    // string short.
    if (n == "si" && in_item && std::find(open.begin(), open.end(), "si") == open.end()) {
      in_item = false;
      held += sizeof(std::string) + current.size();
      if (held > limits.text_bytes) {
        over = true;
        XML_StopParser(parser, XML_FALSE);
        return;
      }
      out.push_back(std::move(current));
      current = std::string();
    }
  }
  void text(const XML_Char* s, int len) {
    if (!collecting) return;
    current.append(s, static_cast<std::size_t>(len));
    // The string being built is checked on each piece of text, not just at </si>, so one huge item
    // cannot outgrow the cap first. The min keeps the subtraction from wrapping. With a cap of
    // 1000, 900 held and a 32-byte string object, the 69th byte of text stops the parse.
    if (sizeof(std::string) + current.size() > limits.text_bytes - std::min(held, limits.text_bytes)) {
      over = true;
      XML_StopParser(parser, XML_FALSE);
    }
  }
};

}  // namespace

namespace {

// The reader fed a piece at a time, as the part is decompressed.
class SharedStringsParser {
 public:
  // expat keeps the address of reader_ as its user data, so this object must stay where it was
  // built. If the parser cannot be created the constructor returns early, and feed reports it.
  explicit SharedStringsParser(const ReadLimits& limits)
      : reader_(limits), parser_(XML_ParserCreateNS("UTF-8", '\x01'), XML_ParserFree) {
    if (!parser_) return;
    reader_.parser = parser_.get();
    XML_SetUserData(parser_.get(), &reader_);
    XML_SetElementHandler(
        parser_.get(), [](void* r, const XML_Char* name, const XML_Char**) { static_cast<SharedStringsReader*>(r)->start(name); },
        [](void* r, const XML_Char*) { static_cast<SharedStringsReader*>(r)->end(); });
    XML_SetCharacterDataHandler(parser_.get(), [](void* r, const XML_Char* s, int len) {
      static_cast<SharedStringsReader*>(r)->text(s, len);
    });
  }

  // Why the part cannot be read, once it cannot. Pieces are at most a few megabytes (expat's lengths are ints).
  std::optional<std::string> feed(std::string_view piece, bool last) {
    if (!parser_) return render(TextCode::OfficeXmlUnparsed, {"0", "out of memory"});
    if (XML_Parse(parser_.get(), piece.data(), static_cast<int>(piece.size()), last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK)
      return std::nullopt;
    // Stopping from a callback also makes XML_Parse fail, so the cap is tested before expat's own
    // error is reported.
    if (reader_.over) return render(TextCode::OfficeSharedStringsTooLarge, {fmt::format("{}", reader_.limits.text_bytes)});
    return render(TextCode::OfficeXmlUnparsed, {fmt::format("{}", XML_GetCurrentByteIndex(parser_.get())),
                                                XML_ErrorString(XML_GetErrorCode(parser_.get()))});
  }
  // Moves the strings out, so call it once, after the feed with `last` set has succeeded.
  std::vector<std::string> take() { return std::move(reader_.out); }

 private:
  SharedStringsReader reader_;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser_;
};

}  // namespace

// Does for a part already in memory what load_xlsx does while decompressing. An empty `xml` still
// makes one final feed, which expat refuses because there is no root element.
std::expected<std::vector<std::string>, std::string> parse_shared_strings(std::string_view xml, const ReadLimits& limits) {
  SharedStringsParser parser(limits);
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0;;) {
    const std::size_t n = std::min(kPiece, xml.size() - at);
    // True on the piece that reaches the end, so a part of exactly 1 MiB is fed once, as the last
    // piece, with no empty one after it.
    const bool last = at + n == xml.size();
    if (auto refused = parser.feed(xml.substr(at, n), last)) return std::unexpected(std::move(*refused));
    at += n;
    if (last) break;
  }
  return parser.take();
}

// Cells are placed by their references, with running positions filling in where a reference is
// absent. A sheet without sheetData goes through the same loops with nothing to visit.
std::expected<std::vector<std::vector<std::string>>, std::string> parse_xlsx_sheet(
    std::string_view xml, const std::vector<std::string>& shared, const ReadLimits& limits, BookTally* book) {
  auto doc = parse_xml(xml);
  if (!doc) return std::unexpected(doc.error());
  detail::SheetGrid grid(limits, book);
  const pugi::xml_node data = child_named(doc->document_element(), "sheetData");
  std::uint64_t next_row = 0;
  for (pugi::xml_node row : data.children()) {
    if (local_name(row) != "row") continue;
    std::uint64_t row_index = next_row;
    // The `r` attribute is 1-based, and 0 stands for absent or unreadable. After a row with r="5"
    // (index 4), a row without one takes index 5.
    if (const std::uint64_t r = row.attribute("r").as_ullong(0); r > 0) row_index = r - 1;
    next_row = row_index + 1;
    std::uint64_t next_col = 0;
    for (pugi::xml_node cell : row.children()) {
      if (local_name(cell) != "c") continue;
      std::uint64_t r = row_index, c = next_col;
      // A readable reference replaces both the row and the column, so a cell marked "C7" goes to
      // row 6, column 2 even inside another row. An unreadable one leaves the running position in
      // force.
      if (const auto ref = parse_ref(cell.attribute("r").as_string())) std::tie(r, c) = *ref;
      next_col = c + 1;
      if (!grid.put(r, c, cell_text(cell, shared))) {
        return std::unexpected(render(TextCode::OfficeSheetTooManyCells, {fmt::format("{}", limits.sheet_cells)}));
      }
    }
  }
  return grid.rows();
}

// Shared strings are loaded before the sheets because cells refer to them by index. Errors about
// the package carry no sheet name, those about one sheet carry its name, and a single failing
// sheet refuses the whole workbook.
LoadedWorkbook load_xlsx(const std::filesystem::path& path, const ReadLimits& limits) {
  auto archive = ZipArchive::open(path, limits);
  if (!archive) return std::unexpected(SheetLoadError{std::nullopt, archive.error()});
  auto package = detail::read_xlsx_package(*archive);
  if (!package) return std::unexpected(SheetLoadError{std::nullopt, package.error()});
  std::vector<std::string> shared;
  if (package->shared_strings) {
    // Read as it is decompressed: the part is never held whole.
    SharedStringsParser parser(limits);
    std::optional<std::string> refused;
    // Returning false ends decompression early, and read_in_pieces then reports success. The
    // reason is therefore in `refused`, which has to be checked as well as `read`.
    auto read = archive->read_in_pieces(*package->shared_strings, [&](std::string_view piece) {
      refused = parser.feed(piece, false);
      return !refused;
    });
    if (!read) return std::unexpected(SheetLoadError{std::nullopt, read.error()});
    // The empty last piece tells expat the document is over, which is how XML cut off in the
    // middle of an element is refused. It is skipped after a refusal, to keep the first reason.
    if (!refused) refused = parser.feed({}, true);
    if (refused) return std::unexpected(SheetLoadError{std::nullopt, std::move(*refused)});
    shared = parser.take();
  }
  Workbook book;
  // One tally for all the sheets, passed to each sheet's grid in turn.
  BookTally tally;
  for (const auto& entry : package->sheets) {
    if (!entry.part) return std::unexpected(SheetLoadError{entry.name, render(TextCode::OfficeSheetNoPart)});
    auto xml = archive->read_text(*entry.part);
    if (!xml) return std::unexpected(SheetLoadError{entry.name, xml.error()});
    auto rows = parse_xlsx_sheet(*xml, shared, limits, &tally);
    if (!rows) return std::unexpected(SheetLoadError{entry.name, rows.error()});
    book.push_back(Sheet{entry.name, std::move(*rows)});
  }
  return book;
}

}  // namespace velkor::office
