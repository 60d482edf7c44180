#pragma once
// Small, pure helpers shared by the page fetcher and the readable-content extractor: the charset label of a
// Content-Type value, the block list's paragraph break, and the size figures of an HTML element from which the
// content region of a page is chosen. The HTML parser's types stay out of this header.

#include <cstddef>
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

// A parsed HTML document (the HTML5 parsing algorithm: any input gives a tree with html, head and body).
class HtmlDocument {
 public:
  static HtmlDocument parse(std::string_view html);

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
