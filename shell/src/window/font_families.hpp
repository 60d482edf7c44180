#pragma once
// The faces the program's text is set in. Its pages' style sheets name them, the generic family last, as
// the fallback of `--text-faces` (main.css, splash.html, the HUD's and the overlay's); the window sets the
// variable on every page of its own to the faces the machine has, through a style sheet it adds before the
// page's. WebKit looks each family of a list up in turn for every size and weight of text it lays out, a
// family the machine lacks as dearly as one it has (some 2.5 ms a lookup here): on a machine with neither
// face the main window's first layout took 76-88 ms with the whole list, 24-43 ms without the absent faces.
// fontconfig is asked here, on a thread of the program's, while the web process starts.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::shell::window {

// The text's faces in order of preference, and the generic family that ends the list.
inline constexpr std::array<std::string_view, 2> kTextFaces{"Noto Sans CJK SC", "Noto Sans"};
inline constexpr std::string_view kTextGeneric = "sans-serif";

// Every family name of every installed font, each localized name included, sorted, each once. Empty when
// fontconfig has no configuration.
std::vector<std::string> installed_font_families();

// The style sheet that sets `--text-faces` on a page's root: those of kTextFaces that are among `families`
// (by name, case aside, as fontconfig compares family names), then kTextGeneric. A face the machine knows
// only through a fontconfig alias of another family counts as absent.
std::string text_faces_style_sheet(const std::vector<std::string>& families);

}  // namespace velkor::shell::window
