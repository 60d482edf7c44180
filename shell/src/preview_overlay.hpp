#pragma once
// The annotation overlay every previewed HTML page carries: one inline script that lets the user mark
// elements and dragged regions of the live page, number and comment them, and hands the marks to the
// preview panel that holds the page's frame ("velkor:*" window messages; a page that is its own top
// window keeps them in a global for a driver to read). Its visuals live in the shadow tree of one host
// element, so the page's own elements are never touched; while annotation mode is off it does nothing.

#include <string_view>

namespace velkor::shell::preview {

// The whole <script>…</script> block.
std::string_view annotation_overlay_script();

}  // namespace velkor::shell::preview
