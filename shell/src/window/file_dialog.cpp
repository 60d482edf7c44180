/*
 * Turns a page's JSON arguments into checked chooser requests, and a chooser's paths back into the
 * JSON the page receives. Both parsers stop at the first bad member and return an error that names
 * the command. Titles and filters go through the same helpers, so both commands share their
 * limits. The folder functions keep no state: the caller stores what folder_of_choice returns and
 * hands it to chooser_start_folder the next time.
 */
#include "src/window/file_dialog.hpp"

#include <filesystem>
#include <system_error>

namespace velkor::shell::window {
namespace fs = std::filesystem;
namespace {

// The error texts below spell out 32 and 4096 by hand, so a change to this limit or to kMaxPath
// must change them too.
constexpr std::size_t kMaxFilters = 32;
constexpr std::size_t kMaxExtensions = 64;
constexpr std::size_t kMaxText = 256;

constexpr std::size_t kMaxPath = 4096;

// The default suits the open command alone: a helper serving both commands must pass its own, or a
// save error would name dialog_open.
VelkorError bad(std::string what, std::string_view command = "dialog_open") {
  return VelkorError(DesktopError{std::string(command) + ": " + std::move(what)});
}

// An extension is a short run of letters, digits, "_" and "-": it becomes a glob, so nothing that could
// widen the pattern ("*", "?", "[") may pass.
bool plain_extension(const std::string& e) {
  if (e.empty() || e.size() > 16) return false;
  for (char c : e) {
    // Compared by ranges, not by a locale-dependent test, so the bytes of non-ASCII letters fail,
    // as does the dot in "tar.gz".
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<bool> flag(const Json& args, const char* key) {
  const auto it = args.find(key);
  // Absent and null both mean false; 1 or "true" is refused, not converted.
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean()) return fail(bad(std::string("`") + key + "` must be true or false"));
  return it->get<bool>();
}

Result<std::string> title_of(const Json& args, std::string_view command) {
  const auto t = args.find("title");
  if (t == args.end() || t->is_null()) return std::string();
  // The type is tested first because get_ref throws on another type. The limit counts bytes: 256
  // hold 85 characters of three bytes each.
  if (!t->is_string() || t->get_ref<const std::string&>().size() > kMaxText) return fail(bad("`title` must be a short text", command));
  return t->get<std::string>();
}

Result<std::vector<FileFilter>> filters_of(const Json& args, std::string_view command) {
  std::vector<FileFilter> out;
  const auto f = args.find("filters");
  if (f == args.end() || f->is_null()) return out;
  // An empty list passes here, while a filter without extensions is refused below.
  if (!f->is_array() || f->size() > kMaxFilters) return fail(bad("`filters` must be a list of at most 32 filters", command));
  for (const Json& item : *f) {
    if (!item.is_object()) return fail(bad("a filter must be {name, extensions}", command));
    FileFilter filter;
    const auto name = item.find("name");
    if (name == item.end() || !name->is_string() || name->get_ref<const std::string&>().size() > kMaxText) {
      return fail(bad("a filter needs a short `name`", command));
    }
    filter.name = name->get<std::string>();
    const auto exts = item.find("extensions");
    if (exts == item.end() || !exts->is_array() || exts->empty() || exts->size() > kMaxExtensions) {
      return fail(bad("filter '" + filter.name + "' needs a list of extensions", command));
    }
    for (const Json& e : *exts) {
      if (!e.is_string() || !plain_extension(e.get<std::string>())) {
        return fail(bad("filter '" + filter.name + "': an extension is letters and digits only, like \"png\"", command));
      }
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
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
  auto title = title_of(args, kDialogOpenCommand);
  if (!title) return fail(title.error());
  out.title = std::move(*title);
  auto filters = filters_of(args, kDialogOpenCommand);
  if (!filters) return fail(filters.error());
  out.filters = std::move(*filters);
  return out;
}

Result<SaveDialogRequest> parse_save_dialog_request(const Json& args) {
  if (!args.is_object()) return fail(bad("the arguments must be an object", kDialogSaveCommand));
  SaveDialogRequest out;
  auto title = title_of(args, kDialogSaveCommand);
  if (!title) return fail(title.error());
  out.title = std::move(*title);
  auto filters = filters_of(args, kDialogSaveCommand);
  if (!filters) return fail(filters.error());
  out.filters = std::move(*filters);
  if (const auto p = args.find("defaultPath"); p != args.end() && !p->is_null()) {
    if (!p->is_string()) return fail(bad("`defaultPath` must be a text", kDialogSaveCommand));
    const std::string& path = p->get_ref<const std::string&>();
    // A NUL would cut the path short once it is passed on as a C string.
    if (path.size() > kMaxPath || path.find('\0') != std::string::npos) {
      return fail(bad("`defaultPath` must be a path of at most 4096 bytes", kDialogSaveCommand));
    }
    const auto cut = path.find_last_of('/');
    // "/home/u/a.txt" gives "/home/u" and "a.txt"; "/a.txt" cuts at 0 and keeps "/" as the folder;
    // "/home/u/" gives an empty name.
    out.folder = cut == std::string::npos ? std::string() : path.substr(0, cut == 0 ? 1 : cut);
    out.name = cut == std::string::npos ? path : path.substr(cut + 1);
  }
  return out;
}

std::string chooser_start_folder(const std::string& asked, const std::string& last, const std::string& home) {
  std::error_code ec;
  for (const std::string* candidate : {&asked, &last}) {
    // Relative paths are passed over, as they would resolve against the working folder. With the
    // error code, a folder that cannot be examined counts as none instead of throwing.
    if (!candidate->empty() && fs::path(*candidate).is_absolute() && fs::is_directory(*candidate, ec)) return *candidate;
  }
  return home;
}

std::string folder_of_choice(const std::vector<std::string>& paths, bool directory) {
  if (paths.empty()) return {};
  if (directory) return paths.front();
  return fs::path(paths.front()).parent_path().string();
}

Json save_dialog_answer(const std::vector<std::string>& paths) {
  if (paths.empty()) return nullptr;
  return Json(paths.front());
}

// Even a single choice is a list here, while the save answer is a bare text.
Json open_dialog_answer(const std::vector<std::string>& paths) {
  if (paths.empty()) return nullptr;
  return Json(paths);
}

}  // namespace velkor::shell::window
