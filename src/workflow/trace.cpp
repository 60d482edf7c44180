/*
 * Keeps the trace of a workflow run on disk: a folder per run with definition.json, index.json for
 * the run and its invocation rows, and a numbered file per invocation. The recorder changes its
 * state in memory under state_mutex_, then rewrites whole files from it: a record becomes JSON, is
 * masked, and reaches its place by a rename. Reading checks the files field by field and yields a
 * complete record or an error text. create comes first, begin and finish bracket an invocation,
 * and complete closes the run; runs left open on disk are ended by end_interrupted_runs.
 */
#include "workflow/trace.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/bounded_json.hpp"
#include "core/strict_json.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "workflow/answer_records.hpp"
#include "workflow/capture.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"

namespace velkor::workflow {

namespace fs = std::filesystem;

namespace trace {

namespace {

// ---- reading ----------------------------------------------------------------------------------------

std::string_view type_word(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    // Signed, unsigned and floating numbers share this word, so -1 in a u64 field reads "invalid
    // type: a number, expected u64".
    default: return "a number";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_word(v), expected);
}

// The fields of one record object, read by name; the first error is kept.
class Fields {
 public:
  // Keeps a reference to the object, and the lookups return pointers into it, so the object must
  // outlive both. Once an error is kept, lookups give null and readers give empty values; callers
  // can therefore read all fields in a row and test ok() once at the end.
  Fields(const Json& obj, std::string_view record) : obj_(obj), record_(record) {}
  bool ok() const { return !error_; }
  std::string error() const { return error_.value_or(""); }

  // A missing key is an error here, but a key holding null is returned as it is: typed readers
  // then refuse it, while fields kept as plain JSON, such as `inputs`, accept it.
  const Json* required(const char* key) {
    if (error_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end()) {
      error_ = fmt::format("missing field `{}`", key);
      return nullptr;
    }
    return &*it;
  }
  // A missing key and a null are the same here: both give a null pointer and no error, so the
  // caller leaves its field unset.
  const Json* optional(const char* key) {
    if (error_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string string(const Json* v) { return check(v, v && v->is_string(), "a string") ? v->get<std::string>() : ""; }
  bool boolean(const Json* v) { return check(v, v && v->is_boolean(), "a boolean") && v->get<bool>(); }
  // Takes only numbers held as unsigned integers: 7 passes, while -7 and 7.0 are type errors
  // rather than being converted.
  std::uint64_t u64(const Json* v) {
    return check(v, v && v->is_number_unsigned(), "u64") ? v->get<std::uint64_t>() : 0;
  }
  Timestamp time(const Json* v) {
    if (!check(v, v && v->is_string(), "a date-time")) return {};
    auto t = parse_timestamp(v->get_ref<const std::string&>());
    if (!t) {
      error_ = t.error();
      return {};
    }
    return *t;
  }
  std::map<std::string, Json> map(const Json* v) {
    std::map<std::string, Json> out;
    if (!check(v, v && v->is_object(), "a map")) return out;
    for (const auto& [k, item] : v->items()) out[k] = item;
    return out;
  }
  void fail(std::string e) {
    if (!error_) error_ = std::move(e);
  }

 private:
  // A null pointer is refused without setting an error: it comes from a lookup that already kept
  // its own, and that first message must survive.
  bool check(const Json* v, bool fits, std::string_view expected) {
    if (error_ || v == nullptr) return false;
    if (!fits) error_ = invalid_type(*v, expected);
    return !error_;
  }
  const Json& obj_;
  std::string_view record_;
  std::optional<std::string> error_;
};

// Also used on a whole invocation file, whose summary fields stand at the same level as the
// details; keys it does not know are ignored.
std::expected<InvocationSummary, std::string> summary_from(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct InvocationSummary"));
  Fields f(v, "InvocationSummary");
  InvocationSummary s;
  s.id = f.u64(f.required("id"));
  if (const Json* p = f.optional("parent_id")) s.parent_id = f.u64(p);
  s.workflow_id = f.string(f.required("workflow_id"));
  s.step_id = f.string(f.required("step_id"));
  s.step_name = f.string(f.required("step_name"));
  s.started_at = f.time(f.required("started_at"));
  if (const Json* p = f.optional("finished_at")) s.finished_at = f.time(p);
  s.status = f.string(f.required("status"));
  if (!f.ok()) return std::unexpected(f.error());
  return s;
}

std::expected<Json, std::string> parse_unique(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed) return std::unexpected(parsed.error().detail());
  return std::move(*parsed);
}

// ---- masking and writing --------------------------------------------------------------------------

void redact_field(Json& obj, const char* key, const std::vector<std::string>& secrets) {
  auto it = obj.find(key);
  if (it != obj.end()) redact(*it, secrets);
}

std::string os_error(const fs::path& p, int err) { return fmt::format("{}: {}", p.string(), std::strerror(err)); }

// Owner-only write of `bytes` to `tmp`, then a rename onto `target`.
std::expected<void, std::string> write_owner_only(const fs::path& tmp, const fs::path& target, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail when a symbolic link stands in the temporary file's place,
  // instead of writing through to where it points. O_TRUNC clears what an earlier failed write
  // left there.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error(tmp, errno));
  // An older leftover may carry wider bits: O_CREAT's mode only applies to a new file.
  int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd, bytes);
  // The descriptor is closed whatever happened before, and a close error counts only if nothing
  // failed earlier. The rename below is reached only with no error at all, so a failed write
  // leaves the previous target untouched.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(os_error(tmp, err));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(os_error(target, errno));
  return {};
}

}  // namespace

Json to_value(const InvocationSummary& s) { return detail::write_record<detail::kTraceSummaryRec>(s); }

// Puts the detail fields into the summary's own object instead of nesting them. read_invocation
// depends on this flat shape, as it reads both halves from one object.
Json to_value(const InvocationTrace& t) {
  Json j = to_value(t.summary);
  records::put_fields<detail::kTraceDetailRec>(j, t);
  return j;
}

Json to_value(const RunTrace& r) { return detail::write_record<detail::kTraceRunRec>(r); }

std::expected<RunTrace, std::string> read_run_trace(std::string_view text) {
  auto parsed = parse_unique(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct RunTrace"));
  Fields f(v, "RunTrace");
  RunTrace r;
  const std::uint64_t version = f.u64(f.required("version"));
  // Checked before the cast below, which would drop the high bits: 4294967296 would otherwise be
  // read as version 0.
  if (f.ok() && version > 0xFFFFFFFFull) f.fail(fmt::format("invalid value: integer `{}`, expected u32", version));
  r.version = static_cast<std::uint32_t>(version);
  r.run_id = f.string(f.required("run_id"));
  r.workflow_id = f.string(f.required("workflow_id"));
  r.debug = f.boolean(f.required("debug"));
  r.revision = f.string(f.required("revision"));
  r.started_at = f.time(f.required("started_at"));
  if (const Json* p = f.optional("finished_at")) r.finished_at = f.time(p);
  r.status = f.string(f.required("status"));
  if (const Json* rows = f.required("invocations")) {
    if (!rows->is_array()) {
      f.fail(invalid_type(*rows, "a sequence"));
    } else {
      // The first bad row fails the whole run, so a caller does not get a run with some of its
      // invocations silently left out.
      for (const auto& row : *rows) {
        auto s = summary_from(row);
        if (!s) {
          f.fail(s.error());
          break;
        }
        r.invocations.push_back(std::move(*s));
      }
    }
  }
  if (const Json* p = f.optional("storage_error")) r.storage_error = f.string(p);
  if (const Json* p = f.optional("source")) r.source = *p;
  if (const Json* p = f.optional("error")) r.error = f.string(p);
  if (!f.ok()) return std::unexpected(f.error());
  return r;
}

std::expected<InvocationTrace, std::string> read_invocation(std::string_view text) {
  auto parsed = parse_unique(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct InvocationTrace"));
  auto summary = summary_from(v);
  if (!summary) return std::unexpected(summary.error());
  InvocationTrace t;
  t.summary = std::move(*summary);
  Fields f(v, "InvocationTrace");
  if (const Json* p = f.required("definition")) t.definition = *p;
  t.variables_before = f.map(f.required("variables_before"));
  t.variables_after = f.map(f.required("variables_after"));
  if (const Json* p = f.required("inputs")) t.inputs = *p;
  if (const Json* p = f.optional("output")) t.output = f.string(p);
  if (const Json* p = f.optional("error")) t.error = f.string(p);
  if (const Json* p = f.required("attempts")) {
    if (p->is_array()) {
      t.attempts = *p;
    } else {
      f.fail(invalid_type(*p, "a sequence"));
    }
  }
  if (const Json* p = f.optional("verification")) t.verification = *p;
  if (!f.ok()) return std::unexpected(f.error());
  return t;
}

// Tells whether a text can be a single path component. Dots inside a longer name are fine
// ("a..b"); only the exact names "." and ".." are refused.
bool valid_segment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // The length is given because the set contains a NUL character; built from the bare literal, the
  // view would end before it and NUL would be let through.
  return text.find_first_of(std::string_view("/:\\\0", 4)) == std::string_view::npos;
}

// Takes 36 characters with hyphens at places 8, 13, 18 and 23, or 32 bare hex digits. A
// "urn:uuid:" prefix in all lower or all upper case is dropped first, then braces, but only around
// the hyphenated form: 36 + 2 = 38 characters.
bool is_uuid(std::string_view text) {
  auto hex_digits = [](std::string_view s, bool hyphens) {
    if (s.size() != (hyphens ? 36u : 32u)) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const bool dash_place = hyphens && (i == 8 || i == 13 || i == 18 || i == 23);
      if (dash_place) {
        if (s[i] != '-') return false;
      } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
        return false;
      }
    }
    return true;
  };
  if (text.size() > 9 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  return hex_digits(text, true) || hex_digits(text, false);
}

// Builds <root>/<kRunsDir>/<workflow>/<debug or normal>/<run> without touching the disk. A bad
// workflow id and a bad run id give the same error text.
std::expected<fs::path, std::string> run_directory(const fs::path& root, std::string_view workflow_id,
                                                   std::string_view run_id, bool debug) {
  // The run id is also a path component: a UUID has no separator or dot-dot in any of its forms.
  if (!valid_segment(workflow_id) || !is_uuid(run_id)) return std::unexpected(std::string("invalid_run_id"));
  return root / kRunsDir / fs::path(std::string(workflow_id)) / (debug ? "debug" : "normal") /
         fs::path(std::string(run_id));
}

std::string invocation_file_name(std::uint64_t id) { return fmt::format("{}.json", id); }

// Picks the verification details out of a tool's answer. For example,
// tool_completed:{"evidence":[1],"x":2} gives {"evidence":[1]}. Text that is not a JSON object, or
// has none of the four keys, gives nothing.
std::optional<Json> verification(std::string_view text) {
  constexpr std::string_view kPrefix = "tool_completed:";
  if (text.size() >= kPrefix.size() && text.substr(0, kPrefix.size()) == kPrefix) text.remove_prefix(kPrefix.size());
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json out = Json::object();
  for (const char* key : {"verification", "evidence", "postcondition", "delivery"}) {
    if (auto it = parsed->find(key); it != parsed->end()) out[key] = *it;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Works secret by secret, each pass running over the result of the one before. With secrets "ab"
// and "abcd", the text "abcd ab" first loses "abcd" and then "ab", leaving two masks and no stray
// "cd".
std::string redact_text(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<const std::string*> order;
  for (const auto& s : secrets) {
    // An empty secret must not get into the loop below: it would match at position 0 without
    // moving `from` forward, and the search would not end.
    if (!s.empty()) order.push_back(&s);
  }
  // Longest first: with a shorter secret first, one contained in a longer one would leave the rest of
  // the longer one in clear.
  std::stable_sort(order.begin(), order.end(), [](const std::string* a, const std::string* b) {
    return a->size() > b->size();
  });
  std::string out(text);
  for (const std::string* s : order) {
    std::string next;
    std::size_t from = 0;
    // The search resumes behind the match in the old text, so the mask just put into `next` is not
    // searched again for the same secret.
    for (std::size_t at = out.find(*s); at != std::string::npos; at = out.find(*s, from)) {
      next.append(out, from, at - from);
      next.append(kMask);
      from = at + s->size();
    }
    // Secrets here are not empty, so `from` is past 0 after any match; 0 means none was found and
    // `out` can stay as it is.
    if (from == 0) continue;
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

// Masks in place and recurses through arrays and objects; in an object only the member values are
// changed, not the keys.
void redact(Json& value, const std::vector<std::string>& secrets) {
  switch (value.type()) {
    case Json::value_t::string: {
      auto& s = value.get_ref<std::string&>();
      s = redact_text(s, secrets);
      return;
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (auto& item : value) redact(item, secrets);
      return;
    default: {
      // A number, boolean or null is masked only when its whole text equals a secret: the secret
      // "42" hides the number 42 but not 421. The value then becomes a string, so its type
      // changes.
      const std::string text = dump_compact(value);
      for (const auto& s : secrets) {
        if (!s.empty() && s == text) {
          value = std::string(kMask);
          return;
        }
      }
    }
  }
}

// Takes the value by copy, so masking does not reach the caller's record. Runs and invocations are
// recognised by their keys and masked only in the listed fields; anything else is masked
// throughout.
std::expected<void, std::string> write_json(const fs::path& target, Json value, const std::vector<std::string>& secrets) {
  // Ids, times and statuses stay unmasked so that the file can be read back: with a secret "1",
  // masking everything would turn the invocation id 1 into a string, which the reader refuses. A
  // new record field that can carry run data is masked only once its key is added to these lists.
  if (value.is_object() && value.contains("invocations") && value.contains("run_id")) {
    for (const char* key : {"source", "error", "storage_error"}) redact_field(value, key, secrets);
    if (auto it = value.find("invocations"); it != value.end() && it->is_array()) {
      for (auto& row : *it) {
        if (row.is_object()) redact_field(row, "step_name", secrets);
      }
    }
  } else if (value.is_object() && value.contains("variables_before") && value.contains("started_at")) {
    for (const char* key : {"step_name", "definition", "variables_before", "variables_after", "inputs", "output",
                            "error", "attempts", "verification"}) {
      redact_field(value, key, secrets);
    }
  } else {
    redact(value, secrets);
  }
  std::string bytes;
  try {
    // Strict handling throws on text that is not valid UTF-8. This happens before any file is
    // opened, so the earlier version of the target remains.
    bytes = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  fs::path tmp = target;
  // "index.json" becomes "index.json.tmp" in the same folder, which keeps the rename within one
  // file system.
  tmp.replace_extension("json.tmp");
  return write_owner_only(tmp, target, bytes);
}

// This object is both what definition.json stores and what fingerprint hashes, so adding or
// dropping a member here changes the revision of workflows that did not change themselves.
Json definition_object(const Workflow& wf) {
  Json j = Json::object();
  j["id"] = wf.id;
  j["name"] = wf.name;
  j["steps"] = workflow::to_value(wf.steps);
  j["inputs"] = workflow::to_value(wf.inputs);
  return j;
}

// SHA-256 of the compact JSON text as 64 lowercase hex digits, or an empty string when the digest
// cannot be computed.
std::string fingerprint(const Json& definition) {
  const std::string text = dump_compact(definition);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  hex.reserve(len * 2);
  // Two digits per byte, with a leading zero: the byte 10 gives "0a". Without the padding, lengths
  // would vary and different digests could give the same text.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

namespace {
void add_value_texts(std::vector<std::string>& out, const Json& value) {
  for (auto& text : secret_texts(value)) out.push_back(std::move(text));
}
}  // namespace

// Collects the texts to mask from the inputs marked sensitive that have a resolved value. If
// `resolved` is not an object, the result is empty.
std::vector<std::string> run_secrets(const std::vector<InputSpec>& inputs, const Json& resolved) {
  std::vector<std::string> out;
  for (const auto& in : inputs) {
    if (!in.sensitive || !resolved.is_object()) continue;
    if (auto it = resolved.find(in.name); it != resolved.end()) add_value_texts(out, *it);
  }
  return out;
}

// Newest run first. Folders whose index.json cannot be read or parsed are left out, so one damaged
// run does not hide the others.
std::expected<std::vector<RunTrace>, std::string> list(const fs::path& root, std::string_view workflow_id, bool debug) {
  if (!valid_segment(workflow_id)) return std::unexpected(std::string("invalid_workflow_id"));
  const fs::path dir = root / kRunsDir / fs::path(std::string(workflow_id)) / (debug ? "debug" : "normal");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A workflow that has not run yet has no folder; that is an empty list, not an error.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<RunTrace>{};
  if (ec) return std::unexpected(fmt::format("IO error: {}", ec.message()));
  std::vector<RunTrace> runs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto bytes = read_regular_file_bytes(it->path() / "index.json");
    if (!bytes) continue;
    auto run = read_run_trace(*bytes);
    if (run) runs.push_back(std::move(*run));
  }
  // An increment that fails also moves the iterator to the end, which can finish the loop without
  // reaching the break, so the error is tested again here.
  if (ec) return std::unexpected(fmt::format("IO error: {}", ec.message()));
  std::stable_sort(runs.begin(), runs.end(),
                   [](const RunTrace& a, const RunTrace& b) { return a.started_at > b.started_at; });
  return runs;
}

std::expected<InvocationTrace, std::string> read(const fs::path& root, std::string_view workflow_id,
                                                 std::string_view run_id, bool debug, std::uint64_t invocation) {
  auto dir = run_directory(root, workflow_id, run_id, debug);
  if (!dir) return std::unexpected(dir.error());
  auto bytes = read_regular_file_bytes(*dir / invocation_file_name(invocation));
  if (!bytes) return std::unexpected(bytes.error().to_string());
  return read_invocation(*bytes);
}

// Walks the runs from newest to oldest and removes those past the limit. With `keep` 3 and four
// older runs, the two newest stay and two go, which makes three with the new one. Folders that
// list() leaves out are neither counted nor removed.
void prune_runs(const fs::path& root, std::string_view workflow_id, bool debug, std::size_t keep,
                std::string_view except) {
  auto runs = list(root, workflow_id, debug);
  if (!runs) return;
  std::size_t kept = 0;
  for (const auto& run : *runs) {
    if (run.run_id == except) continue;
    if (++kept < keep) continue;  // the new run takes one of the places
    // The run id comes from the text of index.json, so it goes through run_directory again: one
    // that is not a UUID is skipped and does not become a path for remove_all.
    auto dir = run_directory(root, workflow_id, run.run_id, debug);
    if (!dir) continue;
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec) VLOG_WARN("[trace] old run {} not removed: {}", run.run_id, ec.message());
  }
}

namespace {

// Ends one run folder's trace; false when it was not left open.
bool end_interrupted_run(const fs::path& dir, Timestamp now) {
  auto bytes = read_regular_file_bytes(dir / "index.json");
  if (!bytes) return false;
  auto run = read_run_trace(*bytes);
  // Only a run without a finish time that is still "running" or "paused" counts as left open; a
  // damaged index is left as it is.
  if (!run || run->finished_at || (run->status != "running" && run->status != "paused")) return false;
  // What is on disk is masked already: it is written back as it was read, with no secret to add.
  const std::vector<std::string> none;
  for (auto& row : run->invocations) {
    if (row.status != "running") continue;
    row.status = std::string(kInterruptedStatus);
    // The row is ended before its own file is tried, so the index shows the invocation as
    // interrupted even when that file cannot be read or written.
    row.finished_at = now;
    const fs::path file = dir / invocation_file_name(row.id);
    auto inv_bytes = read_regular_file_bytes(file);
    if (!inv_bytes) {
      VLOG_WARN("[trace] invocation {} of run {} not ended: {}", row.id, run->run_id, inv_bytes.error().to_string());
      continue;
    }
    auto inv = read_invocation(*inv_bytes);
    if (!inv) {
      VLOG_WARN("[trace] invocation {} of run {} not ended: {}", row.id, run->run_id, inv.error());
      continue;
    }
    inv->summary = row;
    if (auto w = write_json(file, to_value(*inv), none); !w) {
      VLOG_WARN("[trace] invocation {} of run {} not ended: {}", row.id, run->run_id, w.error());
    }
  }
  run->status = std::string(kInterruptedStatus);
  run->finished_at = now;
  // The index goes last because its status is what marks the run as open. If this write fails, the
  // run still counts as open on disk and a later call handles it again.
  if (auto w = write_json(dir / "index.json", to_value(*run), none); !w) {
    VLOG_WARN("[trace] run {} not marked interrupted: {}", run->run_id, w.error());
    return false;
  }
  return true;
}

}  // namespace

// Call this before any recorder works under `root`: the index of a live run also says "running",
// and nothing here tells it from one left behind. Returns how many runs were marked as ended.
std::size_t end_interrupted_runs(const fs::path& root, Timestamp now) {
  std::size_t ended = 0;
  std::error_code ec;
  for (fs::directory_iterator wf(root / kRunsDir, ec), end; !ec && wf != end; wf.increment(ec)) {
    if (!valid_segment(wf->path().filename().string())) continue;
    for (const char* kind : {"normal", "debug"}) {
      // The inner loop has its own error code, so a workflow without a "debug" folder, for
      // example, does not stop the walk over the other workflows.
      std::error_code run_ec;
      for (fs::directory_iterator run(wf->path() / kind, run_ec); !run_ec && run != end; run.increment(run_ec)) {
        if (end_interrupted_run(run->path(), now)) ++ended;
      }
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) VLOG_WARN("[trace] run traces not all read: {}", ec.message());
  return ended;
}

}  // namespace trace

// ---- the recorder ---------------------------------------------------------------------------------------

TraceRecorder::TraceRecorder(std::string workflow_id, std::string run_id, fs::path dir, trace::RunTrace run,
                             std::vector<std::string> secrets, const Clock& clock)
    : workflow_id_(std::move(workflow_id)), run_id_(std::move(run_id)), dir_(std::move(dir)), clock_(clock),
      state_{std::move(run), {}, {}}, secrets_(std::move(secrets)) {}

Timestamp TraceRecorder::now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall_now()); }

// Prepares the folder and the first two files. A failure here is returned and there is no
// recorder, whereas later write failures are only noted in storage_error and the run goes on.
std::expected<std::shared_ptr<TraceRecorder>, std::string> TraceRecorder::create(
    std::vector<std::string> secrets, const fs::path& root, const Workflow& wf, const std::string& run_id, bool debug,
    Options options) {
  const Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  // Default values of sensitive inputs are part of the definition, so they must be among the
  // secrets before definition.json is written below.
  for (const auto& in : wf.inputs) {
    if (in.sensitive && in.default_value) trace::add_value_texts(secrets, *in.default_value);
  }
  auto dir = trace::run_directory(root, wf.id, run_id, debug);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = create_data_dirs(*dir); !made) return std::unexpected(made.error().to_string());
  // The new folder has no index.json yet, so list() does not see it. Passing the run id as the
  // exception matters when the id already had a folder with an index.
  if (options.runs_kept > 0) trace::prune_runs(root, wf.id, debug, options.runs_kept, run_id);

  const Json definition = trace::definition_object(wf);
  trace::RunTrace run;
  run.run_id = run_id;
  run.workflow_id = wf.id;
  run.debug = debug;
  run.revision = trace::fingerprint(definition);
  if (auto w = trace::write_json(*dir / "definition.json", definition, secrets); !w) return std::unexpected(w.error());
  run.started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  run.status = "running";
  if (auto w = trace::write_json(*dir / "index.json", trace::to_value(run), secrets); !w) {
    return std::unexpected(w.error());
  }
  return std::shared_ptr<TraceRecorder>(
      new TraceRecorder(wf.id, run_id, std::move(*dir), std::move(run), std::move(secrets), clock));
}

// Returns a copy, so the lock is not held while files are written. Writers call this with
// state_mutex_ held, which fixes the order: state_mutex_ first, then secrets_mutex_. Taking
// state_mutex_ while holding secrets_mutex_ could deadlock.
std::vector<std::string> TraceRecorder::secrets() const {
  std::shared_lock lock(secrets_mutex_);
  return secrets_;
}

trace::RunTrace TraceRecorder::snapshot() const {
  std::lock_guard lock(state_mutex_);
  return state_.run;
}

// The caller must hold state_mutex_. A failed write does not stop the run: its text is kept in
// storage_error and reaches the disk with the next index write that succeeds.
void TraceRecorder::persist(State& s) {
  auto w = trace::write_json(dir_ / "index.json", trace::to_value(s.run), secrets());
  if (!w) {
    VLOG_WARN("workflow trace unavailable: {}", w.error());
    s.run.storage_error = w.error();
  }
}

// Rewrites the invocation's whole file. A failure is only put in the run's state; it shows in
// index.json after the next persist.
void TraceRecorder::write_invocation(State& s, const trace::InvocationTrace& inv) {
  auto w = trace::write_json(dir_ / trace::invocation_file_name(inv.summary.id), trace::to_value(inv), secrets());
  if (!w) s.run.storage_error = w.error();
}

void TraceRecorder::replace_row(State& s, const trace::InvocationSummary& row) {
  for (auto& r : s.run.invocations) {
    if (r.id == row.id) {
      r = row;
      return;
    }
  }
}

// Opens an invocation as a child of the innermost open one and returns the id that finish needs.
// The first gets id 1; one begun while it is open gets id 2 and parent 1.
std::uint64_t TraceRecorder::begin(std::string_view workflow_id, const Step& step,
                                   const std::map<std::string, Json>& variables, Json inputs) {
  std::lock_guard lock(state_mutex_);
  State& s = state_;
  trace::InvocationTrace inv;
  // Rows are only appended or replaced in place, so the row count plus one is an unused id.
  inv.summary.id = s.run.invocations.size() + 1;
  if (!s.open_stack.empty()) inv.summary.parent_id = s.open_stack.back();
  inv.summary.workflow_id = std::string(workflow_id);
  inv.summary.step_id = step.id;
  inv.summary.step_name = step.name;
  inv.summary.started_at = now();
  inv.summary.status = "running";
  inv.definition = workflow::to_value(step);
  inv.variables_before = variables;
  inv.inputs = std::move(inputs);
  // The invocation's file is written before the index names it, so a reader who follows a row
  // should find the file.
  write_invocation(s, inv);
  const std::uint64_t id = inv.summary.id;
  s.run.invocations.push_back(inv.summary);
  s.open_stack.push_back(id);
  s.open.emplace(id, std::move(inv));
  persist(s);
  return id;
}

// Adds the attempt to the innermost open invocation and does nothing when none is open. Only the
// invocation's file is rewritten, since the index rows hold no attempts.
void TraceRecorder::attempt(std::uint32_t number, const Json& input, bool ok, std::string_view text) {
  std::lock_guard lock(state_mutex_);
  State& s = state_;
  if (s.open_stack.empty()) return;
  auto it = s.open.find(s.open_stack.back());
  if (it == s.open.end()) return;
  trace::InvocationTrace& inv = it->second;
  Json a = Json::object();
  // Number 0 means "the next one": with two attempts already recorded, it becomes 3.
  a["attempt"] = number != 0 ? number : static_cast<std::uint32_t>(inv.attempts.size() + 1);
  a["inputs"] = input;
  a["output"] = ok ? Json(std::string(text)) : Json(nullptr);
  a["error"] = ok ? Json(nullptr) : Json(std::string(text));
  a["finished_at"] = format_timestamp(now());
  a["verification"] = ok ? trace::verification(text).value_or(Json(nullptr)) : Json(nullptr);
  inv.attempts.push_back(std::move(a));
  write_invocation(s, inv);
}

// Ends an invocation together with whatever is still open inside it. With 1, 2 and 3 open,
// finish(1) marks 3 and then 2 as interrupted before closing 1.
void TraceRecorder::finish(std::uint64_t invocation, bool ok, std::string_view text, std::optional<Json> verification,
                           const std::map<std::string, Json>& variables) {
  std::lock_guard lock(state_mutex_);
  State& s = state_;
  if (auto pos = std::find(s.open_stack.begin(), s.open_stack.end(), invocation); pos != s.open_stack.end()) {
    // Invocations begun inside this one and still open were abandoned with it.
    while (s.open_stack.size() > static_cast<std::size_t>(pos - s.open_stack.begin()) + 1) {
      const std::uint64_t inner = s.open_stack.back();
      s.open_stack.pop_back();
      auto node = s.open.extract(inner);
      if (node.empty()) continue;
      trace::InvocationTrace& inv = node.mapped();
      inv.summary.finished_at = now();
      inv.summary.status = "interrupted";
      replace_row(s, inv.summary);
      write_invocation(s, inv);
    }
  }
  auto node = s.open.extract(invocation);
  // An id that is unknown or already closed ends here, so a second finish, or one after complete,
  // cannot overwrite the recorded result.
  if (node.empty()) return;
  trace::InvocationTrace& inv = node.mapped();
  inv.summary.finished_at = now();
  inv.summary.status = ok ? "success" : "error";
  inv.variables_after = variables;
  inv.verification = std::move(verification);
  (ok ? inv.output : inv.error) = std::string(text);
  replace_row(s, inv.summary);
  write_invocation(s, inv);
  std::erase(s.open_stack, invocation);
  persist(s);
}

void TraceRecorder::status(std::string_view status) {
  std::lock_guard lock(state_mutex_);
  state_.run.status = std::string(status);
  persist(state_);
}

// Adds the values of sensitive inputs while the run is going on, keeping each text once. It takes
// only secrets_mutex_, so it does not wait for a trace file being written.
void TraceRecorder::add_sensitive(const std::vector<InputSpec>& inputs, const std::map<std::string, Json>& values) {
  std::unique_lock lock(secrets_mutex_);
  for (const auto& in : inputs) {
    if (!in.sensitive) continue;
    auto it = values.find(in.name);
    if (it == values.end()) continue;
    std::vector<std::string> candidates;
    trace::add_value_texts(candidates, it->second);
    for (auto& c : candidates) {
      if (std::find(secrets_.begin(), secrets_.end(), c) == secrets_.end()) secrets_.push_back(std::move(c));
    }
  }
}

// Masking happens when a file is written, so a value has to be added before the write that would
// contain it. The index and the files of open invocations are written again in full later, and are
// then masked with the longer list.
void TraceRecorder::add_secret(std::string_view value) {
  if (value.empty()) return;
  std::unique_lock lock(secrets_mutex_);
  if (std::find(secrets_.begin(), secrets_.end(), value) == secrets_.end()) secrets_.emplace_back(value);
}

std::string TraceRecorder::redacted_text(std::string_view text) const { return trace::redact_text(text, secrets()); }

void TraceRecorder::error(std::string_view message) {
  std::lock_guard lock(state_mutex_);
  state_.run.error = std::string(message);
  persist(state_);
}

// The first call decides: once finished_at is set, later calls change nothing. Invocations still
// open are closed as interrupted with the run's own finish time.
void TraceRecorder::complete(std::string_view final_status) {
  std::lock_guard lock(state_mutex_);
  State& s = state_;
  if (s.run.finished_at) return;
  s.run.status = std::string(final_status);
  s.run.finished_at = now();
  auto open = std::move(s.open);
  // A moved-from map is only guaranteed to be valid, not empty, hence the explicit clear.
  s.open.clear();
  for (auto& [id, inv] : open) {
    inv.summary.status = "interrupted";
    inv.summary.finished_at = s.run.finished_at;
    replace_row(s, inv.summary);
    write_invocation(s, inv);
  }
  s.open_stack.clear();
  persist(s);
}

// Shares the state lock with the other writers, so two writes of this recorder do not overlap.
// Unlike theirs, a failure goes back to the caller and is not noted in storage_error.
std::expected<void, std::string> TraceRecorder::write_extra(std::string_view file_name, const Json& value) {
  std::lock_guard lock(state_mutex_);
  return trace::write_json(dir_ / std::string(file_name), value, secrets());
}

// Chooses the final status: cancellation comes first, even over a successful outcome, and skipped
// steps count only for a success. A successful run with one skipped step ends as
// "completed_with_skips". It takes no lock itself because error and complete each lock
// state_mutex_.
void TraceRecorder::conclude(const Result<std::string>& outcome, const RunRecord* record, bool cancel_requested) {
  // The run's own failure as its record keeps it; what the run hands an agent caller wraps that text in
  // the resume summary.
  if (!outcome) error(record != nullptr && record->error ? *record->error : outcome.error().to_string());
  const bool cancelled = cancel_requested || (record != nullptr && record->status.kind == RunStatus::Kind::Cancelled);
  bool skipped = false;
  if (record != nullptr) {
    for (const auto& s : record->steps) skipped = skipped || s.status.kind == StepRunStatus::Kind::Skipped;
  }
  if (cancelled) {
    complete("cancelled");
  } else if (outcome) {
    complete(skipped ? "completed_with_skips" : "success");
  } else {
    complete("error");
  }
}

void TraceRecorder::set_source(Json source) {
  std::lock_guard lock(state_mutex_);
  state_.run.source = std::move(source);
  persist(state_);
}

}  // namespace velkor::workflow
