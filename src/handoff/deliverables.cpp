/*
 * Lists and deletes the files in an agent's briefs and projects folders, and asks git where a
 * checkout stands. Listing gathers both folders through push_deliverable, which drops whatever is
 * not a regular file with a UTF-8 name, and then sorts the whole. Deletion takes a path relative
 * to the agent folder, checks its text and where it resolves, and then walks it again on open
 * descriptors. The git functions turn a failure into an empty result, so a caller gets a complete
 * audit or none.
 */
#include "handoff/deliverables.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/texts.hpp"
#include "handoff/agent_dir.hpp"
#include "handoff/deliverable_fields.hpp"
#include "text/unicode.hpp"
#include "utils/clock.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::handoff {
namespace fs = std::filesystem;
namespace {

// Counted from the agent folder with "projects" included: projects/a/b/c/d/e/f has 7 components
// and is still entered, a folder below it is not. The limit also ends the walk when a linked
// folder leads back to one of its parents.
constexpr std::size_t kMaxWalkComponents = 7;

// `path` relative to `base` by whole components, when `base` is a prefix of it.
std::optional<fs::path> relative_under(const fs::path& path, const fs::path& base) {
  // Comparing components rather than characters keeps /a/bc from counting as under /a/b.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  fs::path rel;
  for (; p != path.end(); ++p) rel /= *p;
  return rel;
}

std::string modified_text(const struct stat& st) {
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return local_rfc3339(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since)));
}

}  // namespace

Json to_json(const Deliverable& d) { return records::write_record<deliverable_fields::kDeliverableRec>(d); }

void push_deliverable(std::vector<Deliverable>& list, const fs::path& agent_dir, const fs::path& file, std::string_view kind) {
  struct stat st{};
  // For a link, size and time are those of the file it points to while the name is the link's own;
  // a link to nothing is left out.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string name = file.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return;
  // A file outside the agent folder falls back to its bare name.
  std::string rel = name;
  if (auto under = relative_under(file, agent_dir)) rel = path_text(*under);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  list.push_back(Deliverable{.path = path_text(file),
                             .name = name,
                             .rel_path = std::move(rel),
                             .kind = std::string(kind),
                             .size = static_cast<std::uint64_t>(st.st_size),
                             .modified = modified_text(st)});
}

void collect_project_files(const fs::path& dir, const fs::path& agent_dir, std::vector<Deliverable>& list) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    // A failed type check counts as "not a folder", and push_deliverable then decides with its own
    // stat. It must not touch `ec`, which would end the walk.
    std::error_code type_ec;
    if (fs::is_directory(path, type_ec)) {
      const auto rel = relative_under(path, agent_dir);
      if (!rel || static_cast<std::size_t>(std::distance(rel->begin(), rel->end())) <= kMaxWalkComponents) {
        collect_project_files(path, agent_dir, list);
      }
    } else {
      push_deliverable(list, agent_dir, path, "artifact");
    }
  }
}

std::expected<std::vector<Deliverable>, std::string> list_agent_deliverables(const fs::path& root, std::string_view agent) {
  if (auto refused = validate_agent(agent)) return std::unexpected(*refused);
  const fs::path dir = root / std::string(agent);
  std::vector<Deliverable> list;
  std::error_code ec;
  fs::directory_iterator briefs(dir / "briefs", ec);
  // A missing briefs folder is no error; the project files are still listed.
  if (!ec) {
    constexpr std::string_view kSuffix = "-report.md";
    for (const fs::directory_iterator end; briefs != end; briefs.increment(ec)) {
      if (ec) break;
      const std::string name = briefs->path().filename().native();
      // "t1-report.md" is listed and "t1-brief.md" is not, so the briefs handed to the agent do
      // not show up as its work.
      if (!is_valid_utf8(name) || name.size() < kSuffix.size() || !name.ends_with(kSuffix)) continue;
      push_deliverable(list, dir, briefs->path(), "report");
    }
  }
  collect_project_files(dir / "projects", dir, list);
  // Sorting waits until both folders are in the list, so reports and artifacts mix by time. Equal
  // times fall back to the relative path, and an empty time sorts last.
  std::stable_sort(list.begin(), list.end(), [](const Deliverable& a, const Deliverable& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.rel_path < b.rel_path;
  });
  return list;
}

std::expected<void, std::string> delete_agent_deliverable(const fs::path& root, std::string_view agent, std::string_view rel_path) {
  if (auto refused = validate_agent(agent)) return std::unexpected(*refused);
  if (rel_path.empty()) return std::unexpected(render(TextCode::HandoffRelPathEmpty));
  std::vector<std::string> parts;
  {
    const fs::path rel{std::string(rel_path)};
    if (rel.is_absolute()) return std::unexpected(render(TextCode::HandoffRelPathOutside));
    for (const auto& part : rel) {
      // "briefs//a/./x" becomes briefs, a, x. A leading "." is kept and so fails the test of the
      // first part below.
      if (part.empty() || (part == "." && !parts.empty())) continue;  // repeated separators, inner "."
      parts.push_back(part.native());
    }
  }
  // Files directly in the agent folder, such as read.md, cannot be named for deletion.
  if (parts.empty() || (parts.front() != "briefs" && parts.front() != "projects")) {
    return std::unexpected(render(TextCode::HandoffRelPathOutside));
  }
  // ".." is refused even where it would stay inside, as in "projects/a/../x". The first part needs
  // no test, having just matched one of two names.
  if (std::any_of(parts.begin() + 1, parts.end(), [](const std::string& p) { return p == ".."; })) {
    return std::unexpected(render(TextCode::HandoffRelPathInvalid));
  }
  std::error_code ec;
  // Both sides are resolved before they are compared; otherwise a root reached through a link
  // would make its own files look outside. A missing target already fails at its own resolving.
  const fs::path agent_dir = fs::canonical(root / std::string(agent), ec);
  if (ec) return std::unexpected(render(TextCode::HandoffAgentDirUnreachable, {ec.message()}));
  fs::path joined = root / std::string(agent);
  for (const auto& p : parts) joined /= p;
  const fs::path target = fs::canonical(joined, ec);
  if (ec) return std::unexpected(render(TextCode::HandoffTargetUnreachable, {ec.message()}));
  // relative_under answers an empty path, not nothing, for the agent folder itself, hence the
  // second test.
  if (!relative_under(target, agent_dir) || target == agent_dir) {
    return std::unexpected(render(TextCode::HandoffTargetEscapes));
  }
  if (!fs::is_regular_file(target, ec)) return std::unexpected(render(TextCode::HandoffTargetNotFile));

  // The checks above read paths that can change under us; the delete itself walks down from the agent
  // folder one component at a time without following links.
  const auto failed = [](int err) { return std::unexpected(render(TextCode::HandoffDeleteFailed, {std::strerror(err)})); };
  UniqueFd dir(::open(agent_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failed(errno);
  // The last part is left for unlinkat: for "projects/a/x" this opens "projects" and then "a".
  // O_NOFOLLOW covers only the final component of a path, so each folder needs its own openat. A
  // linked folder fails here even if it points inside the agent folder.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return failed(errno);
    dir = std::move(next);
  }
  struct stat st{};
  if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  // A link is accepted because unlinkat removes the link itself and leaves its target alone.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return std::unexpected(render(TextCode::HandoffTargetNotFile));
  if (::unlinkat(dir.get(), parts.back().c_str(), 0) != 0) return failed(errno);
  return {};
}

std::optional<std::string> git_query(const fs::path& dir, const std::vector<std::string>& args) {
  SpawnOptions spawn;
  spawn.program = "git";
  spawn.args = {"-C", dir.native()};
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  spawn.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_ASKPASS", std::nullopt},
               {"SSH_ASKPASS", std::nullopt}};
  spawn.out = Stdio::Pipe;
  spawn.err = Stdio::Pipe;
  auto ran = run_capture(std::move(spawn), kGitQueryLimit, {}, 64 * 1024);
  if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
  // Git ends its answer with a newline; untrimmed, it would end up in the commit and branch stored
  // on the board.
  const std::string out(text::trim(sanitize_utf8(ran->out)));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<GitHead> git_head(const fs::path& dir) {
  auto commit = git_query(dir, {"rev-parse", "HEAD"});
  if (!commit) return std::nullopt;
  // A detached checkout answers "HEAD" here, so "-" stands only for a failed query.
  auto branch = git_query(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  return GitHead{std::move(*commit), branch.value_or("-")};
}

std::optional<HeadAudit> head_audit(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto workspace = record.find("workspace");
  auto base = record.find("base_head");
  if (workspace == record.end() || !workspace->is_string() || base == record.end() || !base->is_string()) return std::nullopt;
  const std::string ws = workspace->get<std::string>();
  auto head = git_head(ws);
  if (!head) return std::nullopt;
  HeadAudit audit{.workspace = ws, .base_head = base->get<std::string>(), .head = head->commit, .branch = head->branch};
  // Only commits are compared: uncommitted edits, or another branch at the same commit, leave this
  // false. A new commit or a reset to another one sets it.
  audit.changed = audit.head != audit.base_head;
  return audit;
}

}  // namespace velkor::handoff
