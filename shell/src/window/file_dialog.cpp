#include "src/window/file_dialog.hpp"

namespace velkor::shell::window {
namespace {

constexpr std::size_t kMaxFilters = 32;
constexpr std::size_t kMaxExtensions = 64;
constexpr std::size_t kMaxText = 256;

VelkorError bad(std::string what) { return VelkorError(DesktopError{"dialog_open: " + std::move(what)}); }

// An extension is a short run of letters, digits, "_" and "-": it becomes a glob, so nothing that could
// widen the pattern ("*", "?", "[") may pass.
bool plain_extension(const std::string& e) {
  if (e.empty() || e.size() > 16) return false;
  for (char c : e) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<bool> flag(const Json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean()) return fail(bad(std::string("`") + key + "` must be true or false"));
  return it->get<bool>();
}

}  // namespace

Result<OpenDialogRequest> parse_open_dialog_request(const Json& args) {
  if (!args.is_object()) return fail(bad("the arguments must be an object"));
  OpenDialogRequest out;
  auto multiple = flag(args, "multiple");
  if (!multiple) return fail(multiple.error());
  auto directory = flag(args, "directory");
  if (!directory) return fail(directory.error());
  out.multiple = *multiple;
  out.directory = *directory;
  if (const auto t = args.find("title"); t != args.end() && !t->is_null()) {
    if (!t->is_string() || t->get_ref<const std::string&>().size() > kMaxText) return fail(bad("`title` must be a short text"));
    out.title = t->get<std::string>();
  }
  if (const auto f = args.find("filters"); f != args.end() && !f->is_null()) {
    if (!f->is_array() || f->size() > kMaxFilters) return fail(bad("`filters` must be a list of at most 32 filters"));
    for (const Json& item : *f) {
      if (!item.is_object()) return fail(bad("a filter must be {name, extensions}"));
      FileFilter filter;
      const auto name = item.find("name");
      if (name == item.end() || !name->is_string() || name->get_ref<const std::string&>().size() > kMaxText) {
        return fail(bad("a filter needs a short `name`"));
      }
      filter.name = name->get<std::string>();
      const auto exts = item.find("extensions");
      if (exts == item.end() || !exts->is_array() || exts->empty() || exts->size() > kMaxExtensions) {
        return fail(bad("filter '" + filter.name + "' needs a list of extensions"));
      }
      for (const Json& e : *exts) {
        if (!e.is_string() || !plain_extension(e.get<std::string>())) {
          return fail(bad("filter '" + filter.name + "': an extension is letters and digits only, like \"png\""));
        }
        filter.extensions.push_back(e.get<std::string>());
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

Json open_dialog_answer(const std::vector<std::string>& paths) {
  if (paths.empty()) return nullptr;
  return Json(paths);
}

}  // namespace velkor::shell::window
