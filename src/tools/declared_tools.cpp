#include "tools/declared_tools.hpp"

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/builtin/registrations.hpp"
#include "tools/definitions/tool_specs.hpp"
#include "tools/family_declaration_files.hpp"
#include "tools/family_definitions.hpp"

namespace velkor::tools {
namespace {

struct FamilyFile {
  std::string_view path;  // below src/, as embedded
  std::string_view text;
  ToolFamily family;
};

// Each family's definitions file with the family its area registers its entries under.
constexpr std::array<FamilyFile, 3> kFamilyFiles{{
    {"browser_tools/definitions/browser_tools.json",
     family_files::kEmbeddedFiles.at("browser_tools/definitions/browser_tools.json"), ToolFamily::Browser},
    {"desktop_tools/definitions/desktop_tools.json",
     family_files::kEmbeddedFiles.at("desktop_tools/definitions/desktop_tools.json"), ToolFamily::Desktop},
    {"semantic_desktop/definitions/semantic_desktop_tools.json",
     family_files::kEmbeddedFiles.at("semantic_desktop/definitions/semantic_desktop_tools.json"),
     ToolFamily::SemanticDesktop},
}};

using Catalogue = std::map<std::string, ToolDeclaration, std::less<>>;

const Catalogue& catalogue() {
  static const Catalogue all = [] {
    Catalogue out;
    for (const auto& file : tool_spec_files()) {
      for (const auto& spec : file.specs) out.try_emplace(spec.name, spec.declared);
    }
    for (const FamilyFile& family : kFamilyFiles) {
      const DefinitionFile file = DefinitionFile::read_compiled(family.path, family.text);
      for (const auto& def : file.definitions()) {
        ToolDeclaration declared;
        declared.family = family.family;
        out.try_emplace(def.function.name, file.complete(std::move(declared), def.function.name));
      }
    }
    // Its schema is built in code (web_tools), its declaration here.
    out.try_emplace("http_request", http_request_declaration());
    return out;
  }();
  return all;
}

const ToolDeclaration* family_declaration(ToolFamily family) {
  static const std::array<ToolDeclaration, 4> traits = {
      family_traits(ToolFamily::General), family_traits(ToolFamily::Browser), family_traits(ToolFamily::Desktop),
      family_traits(ToolFamily::SemanticDesktop)};
  return &traits[static_cast<std::size_t>(family)];
}

}  // namespace

const ToolDeclaration* declared_tool(std::string_view name) {
  const Catalogue& all = catalogue();
  const auto it = all.find(name);
  return it == all.end() ? nullptr : &it->second;
}

std::vector<std::string_view> declared_tool_names() {
  std::vector<std::string_view> names;
  for (const auto& [name, declared] : catalogue()) names.push_back(name);
  return names;
}

const ToolDeclaration* declared_or_family(std::string_view name) {
  if (const ToolDeclaration* declared = declared_tool(name)) return declared;
  const auto family = family_by_namespace(name);
  return family ? family_declaration(*family) : nullptr;
}

}  // namespace velkor::tools
