/*
 * Asks fontconfig for the installed family names, and builds from such a list the style sheet
 * naming the text faces found in it. The two functions share no state: the caller passes the first
 * one's result to the second.
 */
#include "src/window/font_families.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>

#include "utils/ascii.hpp"

namespace velkor::shell::window {

std::vector<std::string> installed_font_families() {
  std::vector<std::string> families;
  FcPattern* all = FcPatternCreate();
  FcObjectSet* family = FcObjectSetBuild(FC_FAMILY, nullptr);
  // Null as the configuration means the current one; a null result leaves the list empty.
  FcFontSet* fonts = all != nullptr && family != nullptr ? FcFontList(nullptr, all, family) : nullptr;
  if (fonts != nullptr) {
    for (int i = 0; i < fonts->nfont; ++i) {
      FcChar8* name = nullptr;
      // A font lists its family under each name it has (its own language's and English, say).
      for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n) {
        families.emplace_back(reinterpret_cast<const char*>(name));
      }
    }
    FcFontSetDestroy(fonts);
  }
  if (family != nullptr) FcObjectSetDestroy(family);
  if (all != nullptr) FcPatternDestroy(all);
  // unique drops only equal neighbours, so the sort must come first.
  std::ranges::sort(families);
  families.erase(std::unique(families.begin(), families.end()), families.end());
  return families;
}

std::string text_faces_style_sheet(const std::vector<std::string>& families) {
  std::string list;
  // The order is that of kTextFaces, not of the machine's list. With only "noto sans" installed
  // the value is "Noto Sans", sans-serif.
  for (const std::string_view face : kTextFaces) {
    if (std::ranges::any_of(families, [face](const std::string& family) { return ascii::iequals(family, face); })) {
      list += '"' + std::string(face) + "\", ";
    }
  }
  return ":root { --text-faces: " + list + std::string(kTextGeneric) + "; }\n";
}

}  // namespace velkor::shell::window
