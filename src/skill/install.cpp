/*
 * Installs skill folders into the community folder and removes them from it. A local install
 * checks the source, copies it within limits to a staging folder, reads skill.json there or
 * synthesizes one, and only then takes the registry lock to look for name clashes and rename the
 * copy into place. A git install clones into a temporary folder, makes sure a manifest exists and
 * hands the clone to the same local install. Errors travel back as text in std::expected.
 */
#include "skill/install.hpp"

#include <unistd.h>

#include <atomic>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::skill {
namespace {

// Counts clones across the whole process, so two that start at the same clock reading still get
// different folder names.
std::atomic<std::uint64_t> g_tmp_seq{0};

// Running totals for one copy_dir call, passed by reference through the recursion so that the
// limits hold for the whole tree and not for each folder.
struct CopyBudget {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Copies one folder level and calls itself for subfolders, stopping at the first error it returns.
// Entries that are neither links, folders nor regular files, such as sockets and pipes, are passed
// over without a log line.
std::expected<void, std::string> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                                           const InstallLimits& limits, int depth, CopyBudget& budget) {
  // The top folder has depth 0, so with max_depth 2 the subfolder a/b is still copied and a/b/c
  // fails before its target folder is created.
  if (depth > limits.max_depth) return std::unexpected(fmt::format("folders nested deeper than {} levels", limits.max_depth));
  std::error_code ec;
  create_data_dirs(to, ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec.message());
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    // symlink_status looks at the entry itself. Plain status would follow the link, and the
    // is_symlink test below could not succeed.
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    const auto target = to / it->path().filename();
    if (std::filesystem::is_symlink(status)) {
      // A link may point anywhere on the machine: its target is never copied into a skill.
      VLOG_WARN("[skill] left out link {}", it->path().string());
      continue;
    }
    if (std::filesystem::is_directory(status)) {
      if (auto r = copy_tree(it->path(), target, limits, depth + 1, budget); !r) return r;
      continue;
    }
    if (!std::filesystem::is_regular_file(status)) continue;
    const auto size = std::filesystem::file_size(it->path(), ec);
    if (ec) return std::unexpected(ec.message());
    // The count rises before the test: with max_files 3, the fourth regular file fails before it
    // is copied. Folders and links are not counted.
    if (++budget.files > limits.max_files) return std::unexpected(fmt::format("more than {} files", limits.max_files));
    // The size is added before the copy, so a file over the limit is refused before it is written:
    // with max_bytes 100 and 90 used, a file of 10 bytes fits and one of 11 fails.
    budget.bytes += size;
    if (budget.bytes > limits.max_bytes) return std::unexpected(fmt::format("more than {} bytes", limits.max_bytes));
    std::filesystem::copy_file(it->path(), target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return {};
}

// Best-effort cleanup: the error is dropped so that it cannot replace the failure being reported.
// A path that does not exist is no error here.
void remove_all_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

// Examines the link and not its target, so a dangling link counts as existing and its name as
// taken. Plain exists would report that name as free.
bool exists_no_follow(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// The SKILL.md front matter as keys and values (a later key replaces an earlier one).
std::map<std::string, std::string> skill_md_front_matter(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  auto text = read_text_file(dir / "SKILL.md");
  if (!text) return out;
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  // Splits at newlines and drops one trailing carriage return, so files with Windows line ends
  // work too. The piece after the last newline is also kept. The views point into text, which must
  // outlive them.
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Front matter has to open on the very first line; a SKILL.md that starts with a heading or a
  // blank line gives an empty map, just like an unreadable one.
  if (lines.empty() || trim_white_space(lines[0]) != "---") return out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = trim_white_space(lines[i]);
    if (line == "---") break;
    if (line.empty() || line.front() == '#') continue;
    // Only the first colon splits, so "description: Use: PDF" gives the value "Use: PDF". This
    // reads lines and is no YAML parser: quotes stay in the value and indentation is ignored.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = trim_white_space(line.substr(0, colon));
    if (key.empty()) continue;
    out[std::string(key)] = std::string(trim_white_space(line.substr(colon + 1)));
  }
  return out;
}

// A case-sensitive test on the start of the text, so ssh, file and scp-style addresses fail, and
// so does HTTPS in capitals. The two loopback forms also need a port, since their prefixes end in
// a colon.
bool allowed_git_url(std::string_view url, bool loopback) {
  if (url.starts_with("https://")) return true;
  if (!loopback) return false;
  return url.starts_with("git://127.0.0.1:") || url.starts_with("http://127.0.0.1:");
}

std::string no_skill_md_text(std::string_view source) {
  return fmt::format(
      "无法从目录安装技能: {}\nskill.json 缺失或无法解析，且技能目录根没有 SKILL.md 可用于合成。Velkor 要求 SKILL.md "
      "位于技能目录根；若这是一个包含多个技能的仓库根（如 Claude Code plugin 布局，技能在 skills/<分类>/<技能名>/ "
      "下），请先取出目标技能目录（连同其 SKILL.md 与 data/）再安装。",
      source);
}

// "skills/pdf/" names the folder pdf, as "skills/pdf" does.
std::filesystem::path last_component(std::filesystem::path p) {
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  // The root "/" has no relative path, so the loop ends there and the result is empty; the caller
  // has to handle that.
  return p.filename();
}

bool regular_file_no_follow(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec));
}

// What the source folder itself shows is checked before a single file is copied: a mistaken path such as "."
// would otherwise copy thousands of files of the working folder before the missing SKILL.md is noticed. The
// copy follows no links, so a linked SKILL.md would be missing from the copy as well.
std::expected<void, std::string> check_install_source(const std::filesystem::path& source, std::string_view source_text) {
  // An empty path is turned away here too, since it is not absolute.
  if (!source.is_absolute()) {
    return std::unexpected(fmt::format(
        "skill folder must be given as an absolute path, got \"{}\"; choose the folder again", sanitize_utf8(source_text)));
  }
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) return std::unexpected(fmt::format("source path does not exist: {}", source_text));
  if (!std::filesystem::is_directory(source, ec)) {
    return std::unexpected(fmt::format("skill source is not a folder: {}", sanitize_utf8(source_text)));
  }
  // SKILL.md alone decides: with it the source passes whether or not skill.json exists. Without
  // it, the presence of skill.json only selects the message.
  if (regular_file_no_follow(source / "SKILL.md")) return {};
  if (!exists_no_follow(source / "skill.json")) return std::unexpected(no_skill_md_text(source_text));
  return std::unexpected(fmt::format(
      "无法从目录安装技能: {}\n技能目录根没有 SKILL.md（Velkor 要求 SKILL.md 位于技能目录根，且不是链接）。", sanitize_utf8(source_text)));
}

}  // namespace

// Starts each copy with a fresh budget. After an error the target may hold a partial copy, which
// the caller has to delete.
std::expected<void, std::string> copy_dir(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const InstallLimits& limits) {
  CopyBudget budget;
  return copy_tree(from, to, limits, 0, budget);
}

// Falls back to the folder's own name; install_from_git relies on this to recognise a repository
// that gives no name.
std::expected<SkillManifest, std::string> synthesize_manifest(const std::filesystem::path& dir) {
  return synthesize_manifest(dir, dir);
}

std::expected<SkillManifest, std::string> synthesize_manifest(const std::filesystem::path& dir,
                                                              const std::filesystem::path& named_after) {
  std::optional<std::string> plugin_name;
  std::string version, description, author;
  std::vector<std::string> keywords;
  // A plugin.json that is absent, malformed or not an object is no error; its fields stay empty
  // and the fallbacks below apply.
  if (auto text = read_text_file(dir / ".claude-plugin" / "plugin.json")) {
    auto json = parse_json(*text);
    if (json && json->is_object()) {
      const Json& p = *json;
      // A field of the wrong type counts as absent: a version given as the number 2 reads as empty
      // and becomes 0.1.0 below.
      auto str = [&](const char* key) { return p.contains(key) && p[key].is_string() ? p[key].get<std::string>() : std::string(); };
      if (p.contains("name") && p["name"].is_string()) plugin_name = p["name"].get<std::string>();
      version = str("version");
      description = str("description");
      author = str("author");
      // The author may be a plain string or an object with a name; for an object, str gave an
      // empty string and the inner name is taken here.
      if (author.empty() && p.contains("author") && p["author"].is_object() && p["author"].contains("name") &&
          p["author"]["name"].is_string()) {
        author = p["author"]["name"].get<std::string>();
      }
      if (p.contains("keywords") && p["keywords"].is_array()) {
        for (const auto& k : p["keywords"]) {
          if (k.is_string()) keywords.push_back(k.get<std::string>());
        }
      }
    }
  }
  const auto front = skill_md_front_matter(dir);
  if (!plugin_name && front.contains("name")) plugin_name = front.at("name");
  // A description from plugin.json wins. The front matter supplies only name and description, not
  // version, author or keywords.
  if (description.empty() && !front.empty()) description = front.contains("description") ? front.at("description") : "";

  std::string raw;
  if (plugin_name && !trim_white_space(*plugin_name).empty()) {
    raw = *plugin_name;
  } else {
    raw = last_component(named_after).string();
    // POSIX file names may hold arbitrary bytes, so the folder name is checked as UTF-8 before it
    // becomes manifest text.
    if (raw.empty() || !is_valid_utf8(raw)) return std::unexpected(std::string("No skill.json found in repository root"));
  }
  const std::string name = sanitize_skill_name(raw);
  if (auto ok = validate_name(name); !ok) return std::unexpected(ok.error());

  SkillManifest m;
  m.name = name;
  m.display_name = name;
  m.version = trim_white_space(version).empty() ? "0.1.0" : version;
  m.description = description;
  m.author = author;
  m.keywords = keywords;
  std::string text;
  // An exception from building or dumping the JSON becomes an error return, like the other
  // failures here.
  try {
    text = Json(m).dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("serialize synthesized skill.json failed: {}", e.what()));
  }
  if (auto st = write_file_atomic(dir / "skill.json", text); !st) {
    return std::unexpected(fmt::format("write synthesized skill.json failed: {}", st.error().to_string()));
  }
  return m;
}

SkillInstaller::SkillInstaller(SkillRegistry registry, InstallOptions options)
    : registry_(std::move(registry)), options_(std::move(options)) {}

// The slow work is done on the staging folder without the lock, and the rename comes last, so the
// community folder does not show a half-copied skill.
std::expected<SkillManifest, std::string> SkillInstaller::install_from_path(std::string_view source_text) {
  const std::filesystem::path source(source_text);
  std::error_code ec;
  if (auto ok = check_install_source(source, source_text); !ok) return std::unexpected(std::move(ok.error()));
  const auto& community = registry_.folders().community;
  // Each installation stages in a folder of its own beside the community folder (no shared parent that one
  // installation could remove while another creates its folder in it).
  const auto staging = community.parent_path() / (".installing-" + new_uuid_v4());
  // The error returns from here on go through this helper, so a failed install also deletes its
  // staging folder.
  auto fail_clean = [&](std::string message) -> std::expected<SkillManifest, std::string> {
    remove_all_quietly(staging);
    return std::unexpected(std::move(message));
  };
  if (auto copied = copy_dir(source, staging, options_.limits); !copied) return fail_clean("copy skill dir failed: " + copied.error());

  auto manifest = read_manifest(staging);
  // A missing skill.json and one that read_manifest rejects are treated alike: the manifest is
  // synthesized in the staged copy, and the source stays untouched.
  if (!manifest) {
    if (!exists_no_follow(staging / "SKILL.md")) return fail_clean(no_skill_md_text(source_text));
    // The copy is staged under a name of its own: a skill that names itself nowhere takes its folder's.
    auto synthesized = synthesize_manifest(staging, source);
    if (!synthesized) return fail_clean(synthesized.error());
    manifest = std::move(*synthesized);
  }
  // The name is joined to the builtin and community paths below, so it must pass validate_name
  // whichever way the manifest was obtained.
  if (auto ok = validate_name(manifest->name); !ok) return fail_clean(ok.error());
  if (!read_text_file(staging / "SKILL.md")) {
    return fail_clean(fmt::format(
        "技能 '{}' 安装后无法读取 SKILL.md（已回滚）。请检查技能目录结构：SKILL.md 必须位于技能目录根。", manifest->name));
  }
  // The staged copy is complete: from the name checks to the rename the folder is ours alone, so two
  // installations of one name cannot both pass the check.
  std::lock_guard lock(*registry_lock_);
  // remove refuses builtin names, so a community skill installed under one could not be removed
  // again.
  if (exists_no_follow(registry_.folders().builtin / manifest->name)) {
    return fail_clean(fmt::format("'{}' conflicts with a builtin skill", manifest->name));
  }
  const auto target = community / manifest->name;
  // An install does not replace an existing skill. This cannot be left to the rename, which on
  // POSIX would replace an empty folder of that name.
  if (exists_no_follow(target)) return fail_clean(fmt::format("skill '{}' already installed", manifest->name));
  create_data_dirs(community, ec);
  // The rename works only within one file system, which is why staging sits beside the community
  // folder and not in the temporary one.
  std::filesystem::rename(staging, target, ec);
  if (ec) return fail_clean("copy skill dir failed: " + ec.message());
  return std::move(*manifest);
}

std::expected<SkillManifest, std::string> SkillInstaller::install_from_git(std::string_view url) {
  if (!allowed_git_url(url, options_.allow_loopback_git)) {
    return std::unexpected(fmt::format("Git clone failed: only https:// repository addresses are installed: {}", url));
  }
  const auto seq = g_tmp_seq.fetch_add(1);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The process id separates processes, and the time and counter separate calls within one. A
  // clock set before 1970 gives a negative count, which is written as 0.
  const auto clone = options_.temp_dir / fmt::format("velkor_skill_{}_{}_{}", ::getpid(), nanos < 0 ? 0 : nanos, seq);
  // The address test sees only the text it was given. These settings make git itself refuse, by
  // default, protocols not listed here, for instance after the user's git config rewrites the
  // address.
  std::vector<std::string> protocols = {"-c", "protocol.allow=never", "-c", "protocol.https.allow=always"};
  if (options_.allow_loopback_git) protocols.insert(protocols.end(), {"-c", "protocol.git.allow=always", "-c", "protocol.http.allow=always"});
  SpawnOptions spawn;
  spawn.program = "git";
  spawn.args = protocols;
  // The -c settings must stand before the clone subcommand, and "--" ends the options, so neither
  // address nor folder can be read as one.
  spawn.args.insert(spawn.args.end(), {"clone", "--depth", "1", "--no-recurse-submodules", "--no-tags", "--",
                                       std::string(url), sanitize_utf8(clone.string())});
  // With prompts off, a repository that wants a password fails at once instead of waiting for the
  // timeout. The system-wide git config is skipped; the user's own is still read.
  spawn.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", std::nullopt}, {"SSH_ASKPASS", std::nullopt},
               {"GCM_INTERACTIVE", "never"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto ran = run_capture(spawn, options_.git_timeout);
  if (!ran) return std::unexpected(fmt::format("Git not available: {}. Use folder install instead.", ran.error().to_string()));
  if (ran->timed_out || !ran->status.success()) {
    remove_all_quietly(clone);
    return std::unexpected(fmt::format("Git clone failed: {}", ran->timed_out ? "timed out" : sanitize_utf8(ran->err)));
  }
  // Its argument is evaluated first, so in done(install_from_path(...)) the clone is deleted only
  // after it has been copied.
  auto done = [&](std::expected<SkillManifest, std::string> r) {
    remove_all_quietly(clone);
    return r;
  };
  if (exists_no_follow(clone / "skill.json")) return done(install_from_path(clone.string()));
  // This writes skill.json into the clone, where the final install_from_path call then reads it.
  auto synthesized = synthesize_manifest(clone);
  if (!synthesized) return done(std::unexpected(synthesized.error()));
  if (!exists_no_follow(clone / "SKILL.md")) {
    return done(std::unexpected(fmt::format(
        "仓库根目录缺少 SKILL.md，已中止安装: {}\n该仓库大概率是 Claude Code plugin 型布局（技能位于 skills/<分类>/<技能名>/ "
        "下，根目录只有 README 与 plugin 元数据），或根本不是技能仓库。\nVelkor 要求 SKILL.md 位于技能目录根，请先单独取出目标技能目录"
        "（连同其 SKILL.md 与 data/），再改用本地目录方式安装。",
        url)));
  }
  // Without a name in plugin.json or the front matter, the name was taken from the temporary clone
  // folder. Both sides went through sanitize_skill_name, so equality shows that the repository
  // gave no name.
  if (synthesized->name == sanitize_skill_name(clone.filename().string())) {
    return done(std::unexpected(fmt::format(
        "仓库未提供任何名称元数据，无法确定技能名，已中止安装: {}\nskill.json / .claude-plugin/plugin.json / 根 SKILL.md 的 "
        "frontmatter name 均缺失。\n请改用本地目录方式安装，并在目录名或 SKILL.md frontmatter 中给出技能名。",
        url)));
  }
  return done(install_from_path(clone.string()));
}

std::expected<void, std::string> SkillInstaller::remove(std::string_view name) {
  // The name becomes part of a path given to remove_all, so it is validated before any join; an
  // unchecked ".." would point at the folder above.
  if (auto ok = validate_name(name); !ok) return ok;
  // Covers the checks and the deletion, so no install can rename a skill into the target
  // meanwhile.
  std::lock_guard lock(*registry_lock_);
  if (exists_no_follow(registry_.folders().builtin / name)) {
    return std::unexpected(fmt::format("'{}' is a builtin skill and cannot be removed", name));
  }
  const auto target = registry_.folders().community / name;
  if (!exists_no_follow(target)) return std::unexpected(fmt::format("skill '{}' not found in community", name));
  std::error_code ec;
  // If the target is a link, remove_all deletes the link and not what it points to. An error may
  // leave part of the folder behind.
  std::filesystem::remove_all(target, ec);
  if (ec) return std::unexpected("remove skill dir failed: " + ec.message());
  return {};
}

}  // namespace velkor::skill
