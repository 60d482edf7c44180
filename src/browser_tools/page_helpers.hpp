#pragma once
// The helpers the browser tools run inside the page (`window.__velkor`, alias `h` in browser_exec), installed
// in an isolated world of the page's main frame, so the page's own scripts neither see nor change them. They
// are installed once per document: a new document gets a new world, a new epoch and an empty reference map.

#include <string_view>

namespace velkor::browser_tools {

// An expression that installs the helpers unless the world has them, and yields the document's epoch.
extern const std::string_view kPageHelpersScript;

}  // namespace velkor::browser_tools
