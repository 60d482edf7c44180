#pragma once
// Small, pure helpers shared by the page fetcher and the readable-content extractor: the charset label of a
// Content-Type value, the block list's paragraph break, and the size figures of an HTML element from which the
// content region of a page is chosen. The HTML parser's types stay out of this header.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace velkor::web {

// The charset label of a Content-Type value (or of the text of a meta tag after its `content=`): the text
// after the first "charset=" (found ignoring ASCII case), past any leading quotes, up to the first quote,
// ";", ">" or white space, trimmed, in the letter case given. Nothing when there is no value, no "charset="
// or an empty label; only the first "charset=" counts.
std::optional<std::string> charset_from_content_type(std::optional<std::string_view> content_type);

// Ends the current block: appends one empty line unless the list is empty or already ends with one.
void ensure_trailing_newline(std::vector<std::string>& lines);

// Size figures of an element and everything below it.
struct ElementStats {
  std::size_t text_len = 0;       // trimmed byte lengths of every text node below
  std::size_t link_text_len = 0;  // trimmed byte lengths of the direct text children of every `a`
  std::size_t paragraphs = 0;     // `p` elements, the element itself included
  std::size_t elements = 1;       // 1 + the elements of the subtree, the element itself included
  friend bool operator==(const ElementStats&, const ElementStats&) = default;
};

// The figures of `element` (an element node of a parsed document). Walks without recursion, so a page of
// any nesting depth is measured without exhausting the stack.
ElementStats compute_element_stats(const GumboInternalNode& element);

// Node kinds of the parsed tree: elements (templates included) and text (CDATA and white space included).
bool is_element_node(const GumboInternalNode& node);
bool is_text_node(const GumboInternalNode& node);

// The first position at or after `from` where `lower_needle` (lower case) stands in `text`, ASCII letters
// compared without case.
std::size_t find_ignoring_case(std::string_view text, std::string_view lower_needle, std::size_t from = 0);

// "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&nbsp;" and "&#39;" replaced one after the other over the
// whole text ("&amp;" first, so "&amp;lt;" becomes "<"): what regex-stripped snippets need.
std::string replace_common_entities(std::string_view text);

// The text of every text node below `node`, concatenated without separators.
std::string node_text(const GumboInternalNode& node);

// Whether the element's class attribute holds `name` as one of its white-space separated names.
bool has_class(const GumboInternalNode& element, std::string_view name);

// The elements below `root` (not `root` itself) for which `wanted` is true, in document order.
std::vector<const GumboInternalNode*> find_elements(const GumboInternalNode& root,
                                                    const std::function<bool(const GumboInternalNode&)>& wanted);

// The element's tag name as the parser reports it: lower case for HTML tags, the source spelling otherwise.
std::string_view element_name(const GumboInternalNode& element);
// An attribute of the element as written, or nothing.
std::optional<std::string_view> element_attribute(const GumboInternalNode& element, std::string_view name);

// Nesting the parser is given at most. The HTML5 tree builder slows down badly on very deep nesting, so a
// hostile page could stall a tool; a cheap scan before parsing finds where the page passes this depth.
inline constexpr std::size_t kMaxHtmlNesting = 512;
// The byte offset at which `html` opens its (max_depth + 1)-th level of nested elements, counting the
// elements a page keeps open (not void elements, self-closed tags or those the parser closes implicitly
// such as p and li); html.size() when it never does.
std::size_t nesting_cut(std::string_view html, std::size_t max_depth = kMaxHtmlNesting);

// The parser also checks each attribute of a tag against the ones before it, so one tag of many
// attributes costs their square (1 MB of them took minutes). A page is read up to its first tag past these.
struct MarkupLimits {
  std::size_t max_depth = kMaxHtmlNesting;
  std::size_t max_tag_attributes = 256;
  // A long inline image in an attribute (a data: URL) stays well inside.
  std::size_t max_tag_bytes = std::size_t{1} << 20;
  // What the tree of the page may take, reckoned as kHtmlElementBytes an element and kHtmlAttributeBytes
  // an attribute (what the parser allocates for each, a text node beside it included); no bound when 0.
  std::size_t max_tree_bytes = 0;
};
inline constexpr std::size_t kHtmlElementBytes = 320;
inline constexpr std::size_t kHtmlAttributeBytes = 96;
// The tree a page from outside is parsed into: four times the page's bytes, at least 16 MiB (an ordinary
// page's tree is six to twelve times its bytes, some 50,000 elements fit the floor; a page of nothing but
// tags would be fifty).
inline std::size_t html_tree_bound(std::size_t page_bytes) {
  return std::max(page_bytes * 4, std::size_t{16} << 20);
}
// The byte offset of the first tag that opens a level past max_depth, holds more attributes than allowed,
// runs longer (quoted values read as the tokenizer reads them) or takes the tree past its bytes;
// html.size() when there is none.
std::size_t markup_cut(std::string_view html, const MarkupLimits& limits = {});

// A parsed HTML document (the HTML5 parsing algorithm: any input gives a tree with html, head and body).
class HtmlDocument {
 public:
  static HtmlDocument parse(std::string_view html);
  // For pages from outside: parses up to markup_cut(), so what lies deeper than kMaxHtmlNesting levels, in
  // a tag past the attribute limits or past html_tree_bound(), and everything after it, is left out. The
  // parser keeps no record of the page's errors (a page of NUL bytes is two errors a byte).
  static HtmlDocument parse_bounded(std::string_view html);

  const GumboInternalNode& root() const;
  // The first element in document order with this (lower-case) tag name, or null.
  const GumboInternalNode* first_element(std::string_view tag) const;

 private:
  struct Free {
    void operator()(GumboInternalOutput* output) const;
  };
  explicit HtmlDocument(std::unique_ptr<GumboInternalOutput, Free> output);
  std::unique_ptr<GumboInternalOutput, Free> output_;
};

}  // namespace velkor::web
