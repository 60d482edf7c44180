// Every reader message and position against a reference: the same record shapes read by serde_json
// (tests/workflow/serde_reference), over a generated corpus of good and broken documents. A record that
// reads must read to the same JSON; one that fails must fail with the same text, position included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_env.hpp"
#include "utils/process.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"
#include "workflow/schedule_binding.hpp"

namespace velkor::workflow {
namespace {

// One line of work for both sides. reader picks the function in ours() and is also sent to the
// reference, so both must know the same names; input is the raw text, which may hold broken JSON,
// control bytes or nothing.
struct Case {
  std::string reader;
  std::string input;
};

// Encodes an input so that tabs, line breaks and control bytes in it cannot disturb the case file,
// which has one case per line. The bytes are taken as unsigned char because a negative char would
// index before the digits: 0xEF gives 14 and 15, written "ef".
std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Writes a successful record back as JSON, so a comparison covers both the reader and the writer.
// The tag before the tab is what same() uses to tell records from errors.
template <typename T>
std::string answer(const ReadResult<T>& r) {
  if (!r) return "ERR\t" + r.error().to_string();
  return "OK\t" + to_compact(*r);
}

// A list goes through to_value and dump_compact instead of to_compact, but yields the same tagged
// form as answer().
template <typename T>
std::string answer_list(const ReadResult<std::vector<T>>& r) {
  if (!r) return "ERR\t" + r.error().to_string();
  return "OK\t" + dump_compact(to_value(*r));
}

// What our readers say for one case, in the reference's answer form.
std::string ours(const Case& c) {
  // The readers of text are tried first and get the input untouched, since the positions in their
  // messages count lines and columns of exactly this text.
  const std::string_view t = c.input;
  if (c.reader == "workflow") return answer(read_workflow(t));
  if (c.reader == "run") return answer(read_run_record(t));
  if (c.reader == "step_run") return answer(read_step_run_record(t));
  if (c.reader == "input") return answer(read_input_spec(t));
  if (c.reader == "schedule") return answer(read_schedule(t));
  if (c.reader == "schedule_run") return answer(read_schedule_run(t));
  if (c.reader == "summary") return answer(read_summary(t));
  if (c.reader == "index") return answer_list(read_index(t));
  // There are three outcomes here: a read error, a successful read of null, which leaves the inner
  // optional empty, and a status. Hence *r tests the optional and **r is the status itself.
  if (c.reader == "optional_run_status") {
    auto r = read_optional_run_status(t);
    if (!r) return "ERR\t" + r.error().to_string();
    return "OK\t" + (*r ? to_compact(**r) : std::string("null"));
  }
  // The value readers take the text parsed first; text that is no JSON is not a case for them.
  Json v;
  // Parsing also merges repeated keys, so the value readers below cannot report a duplicate field.
  // BAD is the answer the reference is expected to give for such text too; the test skips a case
  // as soon as the reference says BAD.
  try {
    v = Json::parse(c.input);
  } catch (const std::exception&) {
    return "BAD";
  }
  if (c.reader == "workflow_value") return answer(read_workflow(v));
  if (c.reader == "step_value") return answer(read_step(v));
  if (c.reader == "input_value") return answer(read_input_spec(v));
  if (c.reader == "schedule_value") return answer(read_schedule(v));
  if (c.reader == "run_value") return answer(read_run_record(v));
  if (c.reader == "on_error_value") return answer(read_on_error(v));
  if (c.reader == "run_status_value") return answer(read_run_status(v));
  if (c.reader == "condition_value") return answer(read_condition(v));
  if (c.reader == "var_ref_value") return answer(read_var_ref(v));
  // read_action returns an action even for content it cannot read, so this answer is tagged OK in
  // every case and differences show up in the JSON written.
  if (c.reader == "action_value") return "OK\t" + to_compact(read_action(v));
  if (c.reader == "binding_value") return answer(read_schedule_binding(v));
  // Reached when no branch knows the reader name. Unless the reference answers BAD as well, the
  // case is then reported as a mismatch, so a mistyped name in the corpus shows up.
  return "BAD";
}

// Successful reads agree when both records are the same JSON (key order aside: the reference keeps
// maps in its own order).
// Instants are held in 64-bit nanoseconds (1678 to 2261); the reference holds wider years, which
// we refuse as out of range. Such cases are left out of the comparison.
bool beyond_nanosecond_years(const std::string& theirs) {
  // Stops at every quote, opening or closing, and looks at the 11 characters behind it for the
  // start of an instant such as 2024-01-01T. The test on the length comes first, so that the view
  // cannot reach past the end of the answer.
  for (std::size_t p = theirs.find("\"", 0); p != std::string::npos; p = theirs.find('"', p + 1)) {
    if (p + 12 >= theirs.size()) break;
    const std::string_view t(theirs.data() + p + 1, 11);
    if (t[4] == '-' && t[7] == '-' && std::isdigit(static_cast<unsigned char>(t[0]))) {
      // atoi needs a terminated string, which a view does not give, hence the copy of the four
      // year digits. Whole years are judged: 1677 and 2262 are left out although 64-bit
      // nanoseconds cover a part of each.
      const int year = std::atoi(std::string(t.substr(0, 4)).c_str());
      if (year < 1678 || year > 2261) return true;
    }
  }
  return false;
}

// The one place we write less than the reference: a sensitive input's default is never written.
bool same(const std::string& mine, const std::string& theirs) {
  // Errors can agree only here, by identical text. The looser comparison further down is meant for
  // two successful reads.
  if (mine == theirs) return true;
  if (mine.rfind("OK\t", 0) != 0 || theirs.rfind("OK\t", 0) != 0) return false;
  try {
    // Plain nlohmann::json sorts its keys, which makes the comparison blind to key order; the
    // substr(3) drops the tag and the tab.
    auto expected = nlohmann::json::parse(theirs.substr(3));
    // Looks at the flag of the record itself. An input nested inside a workflow is not adjusted,
    // so a sensitive one with a default there would be reported as different.
    if (expected.is_object() && expected.value("sensitive", false)) expected.erase("default");
    return nlohmann::json::parse(mine.substr(3)) == expected;
  } catch (const std::exception&) {
    // An answer that does not parse counts as a difference and does not end the run with an
    // exception.
    return false;
  }
}

// ---- the corpus -------------------------------------------------------------------------------------

const char* const kWorkflow = R"({
  "id": "wf-1",
  "name": "日报",
  "created_at": "2024-03-01T08:00:00Z",
  "updated_at": "2024-03-01T08:00:00.250+08:00",
  "status": "Ready",
  "steps": [
    {"id": "s1", "name": "fetch", "description": "d", "on_error": {"retry": {"max": 3, "backoff_ms": 10, "backoff_multiplier": 2}},
     "capture": "page", "timeout_secs": 30, "do": {"tool": "web_fetch", "with": {"url": "{{inputs.url}}", "n": 1.50}}},
    {"id": "s2", "name": "loop", "on_error": "skip", "do": {"loop": {"for_each": {"items": {"var": "page"}, "as": "it"}, "max": 5,
     "do": [{"id": "s3", "name": "inner", "do": {"if": {"condition": {"equals": [{"var": "it"}, "x"]}, "then": [], "else": [{"id": "s4", "name": "b", "do": {"break": true}}]}}}]}}},
    {"id": "s5", "name": "chat", "on_error": {"allow_codes": {"codes": [1, -2]}}, "do": {"chat": "hi", "with": {"model": "m", "temperature": 0.7, "tools": []}}},
    {"id": "s6", "name": "wait", "do": {"wait": "ok?", "auto": [{"id": "s7", "name": "sl", "do": {"sleep": 2}}]}},
    {"id": "s8", "name": "odd", "do": {"tool": 5}}
  ],
  "doc": null,
  "schedule": {"cron": "0 9 * * *", "label": "morning"},
  "run_history": [
    {"run_id": "r1", "started_at": "2024-03-01T09:00:00Z", "finished_at": "2024-03-01T09:00:01.000001Z",
     "status": {"Error": "boom"}, "steps": [{"step_id": "s1", "started_at": "2024-03-01T09:00:00Z", "status": "Success", "output_summary": "ok"}],
     "variables_snapshot": {"a": [1, {"b": null}], "c": -3}}
  ],
  "timeout_secs": 600,
  "inputs": [{"name": "url", "type": "string", "required": true, "description": "where"},
             {"name": "level", "type": "enum", "options": ["low", "high"], "default": "low"}],
  "dry_run": false
})";

// The key k is repeated in the snapshot. The raw text carries the repeat to the readers, while the
// compact copy made in corpus() has lost it. The nested started_at uses all nine fractional
// digits, down to the nanosecond.
const char* const kRun = R"({"run_id": "r", "started_at": "2024-01-02T03:04:05Z", "finished_at": null, "status": "Paused",
 "steps": [{"step_id": "a", "started_at": "2024-01-02T03:04:05.123456789Z", "status": {"Error": "x"}}], "error": "e", "variables_snapshot": {"k": 1, "k": 2}})";
// Members that are null are still spelled out, because corpus() derives its variants from the
// members present in the text: one that is missing here would not have its value replaced, dropped
// or repeated.
const char* const kSummary = R"({"id": "w", "name": "n", "status": "Draft", "created_at": null, "updated_at": "2024-01-01T00:00:00Z",
 "step_count": 3, "last_run": null, "last_status": {"Error": "bad"}})";
const char* const kScheduleRun = R"({"run_id": "r", "workflow_id": "w", "workflow_title": "t", "started_at": "2024-01-01T00:00:00Z",
 "finished_at": null, "status": "Running", "error": null, "steps": [], "step_names": {"s1": "first"}})";
const char* const kInput = R"({"name": "n", "type": "number", "required": false, "default": 5, "description": null, "sensitive": false, "options": null})";
const char* const kSchedule = R"({"cron": "*/5 * * * *", "timezone": "UTC", "enabled": false, "label": null, "interval_minutes": 30})";

// Values put in place of a record's field to reach every type and range error.
const std::vector<std::string> kReplacements = {
    "null", "true", "false", "0", "-1", "1.5", "30.0", "1e3", "4294967296", "18446744073709551616", "\"x\"",
    "\"\"", "[]", "[1]", "{}", "{\"a\":1}", "\"2024-01-01\"", "\"2024-13-01T00:00:00Z\"", "\"2024-01-01T00:00:00\"",
    "\"2024-01-01 00:00:00+08:00\"", "\"Error\"", "{\"Error\":null}", "{\"Error\":\"m\"}", "\"retry\"",
    "{\"retry\":[2]}", "{\"retry\":{}}", "{\"skip\":0}", "{\"abort\":null,\"skip\":null}", "{\"Ready\":null}",
    "\"ready\"", "[null]", "nul", "tru", "-", "01", "1.", "1e", "\"\\u00e9\"", "\"\\ud800\"", "\"\\q\"",
};

// The keys of a record (in the order they first occur) with the byte span of each top-level value.
struct Span {
  std::string key;
  // A half-open range: begin is the first byte of the value and end the comma or brace behind it.
  // In {"a":1,"b":[2]} the value of a is 5 to 6 and that of b is 11 to 14.
  std::size_t begin, end;
};

// Spans of the top-level members of a compact object text written by nlohmann (no white space).
std::vector<Span> member_spans(const std::string& compact) {
  // Scans the text once, keeping the nesting depth and whether it is inside a string. Colons and
  // commas separate members of the record only at depth 1; those in nested values or strings are
  // passed over.
  std::vector<Span> out;
  int depth = 0;
  bool in_string = false;
  std::size_t key_begin = 0, value_begin = 0;
  std::string key;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      // Skips the byte after a backslash, so that an escaped quote does not end the string early.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      // At depth 1 a key directly follows the opening brace or a comma, while a string value
      // follows a colon and leaves key_begin alone. This is why the text must have no white space.
      // Depth 1 also means at least one byte was read, so i - 1 is in range.
      if (depth == 1 && (compact[i - 1] == '{' || compact[i - 1] == ',')) key_begin = i;
      in_string = true;
    } else if (c == ':' && depth == 1) {
      // key_begin is the opening quote and i the colon, so two quotes are taken off the distance:
      // for {"a":1} that is 4 - 1 - 2, a key of one byte. Escapes in the key stay as written,
      // which lets it be pasted back into JSON.
      key = compact.substr(key_begin + 1, i - key_begin - 2);
      value_begin = i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The closing brace ends the last member, which has no comma behind it. The depth must be
      // tested before it is lowered, or the end of a nested value would be taken for the end of
      // the record.
      if (depth == 1) out.push_back({key, value_begin, i});
      --depth;
    } else if (c == ',' && depth == 1) {
      out.push_back({key, value_begin, i});
    }
  }
  return out;
}

// Builds the whole list of cases with nothing random in it, so a mismatch comes back on the next
// run. No case carries an expected result: the reference's answer is the expectation.
std::vector<Case> corpus() {
  std::vector<Case> cases;
  // The keys double as reader names for ours(), and with _value appended they name the matching
  // value readers further down.
  const std::map<std::string, std::string> bases = {{"workflow", kWorkflow}, {"run", kRun},
                                                    {"summary", kSummary},   {"schedule_run", kScheduleRun},
                                                    {"input", kInput},       {"schedule", kSchedule}};
  for (const auto& [reader, text] : bases) {
    cases.push_back({reader, text});
    // dump() without arguments writes no white space, which member_spans() relies on. The variants
    // below are all cut from this form.
    const std::string compact = Json::parse(text).dump();
    cases.push_back({reader, compact});
    // Cut anywhere.
    for (std::size_t n = 0; n < compact.size(); n += (reader == "workflow" ? 7 : 1))
      cases.push_back({reader, compact.substr(0, n)});
    // One byte replaced by a structural character or a letter.
    for (std::size_t n = 0; n < compact.size(); n += (reader == "workflow" ? 5 : 1))
      for (char c : std::string("}],:\"x1 ")) {
        // The length stays the same, so later positions do not shift. Some of these texts remain
        // valid, for example when the byte lies inside a string, and are then compared as
        // successful reads.
        std::string t = compact;
        t[n] = c;
        cases.push_back({reader, t});
      }
    // Each member's value replaced, each member dropped, each member repeated, the record as an array.
    const auto spans = member_spans(compact);
    // Gathers the member values in text order for the array form of the record, built after this
    // loop.
    Json arr = Json::array();
    for (const auto& s : spans) {
      // The replacements are pasted in as raw text. Some break the syntax, such as nul, 01 or a
      // bad escape; others are sound JSON of the wrong type or range: 4294967296 is one past the
      // largest unsigned 32-bit number, and 18446744073709551616 one past the 64-bit one.
      for (const auto& r : kReplacements)
        cases.push_back({reader, compact.substr(0, s.begin) + r + compact.substr(s.end)});
      // Finds the comma in front of the member, so that it goes with it: dropping b from
      // {"a":1,"b":[2]} leaves {"a":1}. The first member has no comma before it, so the cut starts
      // at its key, three bytes for quotes and colon plus the key before the value, and takes the
      // comma behind: dropping a leaves {"b":[2]}.
      std::size_t from = compact.rfind(',', s.begin);
      std::string dropped = from != std::string::npos && from > compact.find('{')
                                ? compact.substr(0, from) + compact.substr(s.end)
                                : compact.substr(0, s.begin - s.key.size() - 3) + compact.substr(s.end + 1);
      cases.push_back({reader, dropped});
      // Takes off the final brace and appends the member again with the same value, so nothing but
      // the repeated name can be objected to.
      cases.push_back({reader, compact.substr(0, compact.size() - 1) + ",\"" + s.key + "\":" +
                                   compact.substr(s.begin, s.end - s.begin) + "}"});
      arr.push_back(Json::parse(compact.substr(s.begin, s.end - s.begin)));
    }
    // Covers arrays from no element up to one more than the record has members here. The extra
    // place is filled with null, so arrays that are too short, just long enough and too long are
    // all tried.
    for (std::size_t n = 0; n <= arr.size() + 1; ++n) {
      Json part = Json::array();
      for (std::size_t k = 0; k < n; ++k) part.push_back(k < arr.size() ? arr[k] : Json(nullptr));
      cases.push_back({reader, part.dump()});
    }
  }
  // Documents that differ only in the places the rules single out.
  const std::vector<std::pair<std::string, std::string>> handpicked = {
      {"workflow", ""},
      {"workflow", "null"},
      {"workflow", "\xEF\xBB\xBF{}"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[]} x)"},
      {"workflow", R"({"id":"a","id":"a","name":"b","status":"Draft","steps":[]})"},
      {"workflow", R"({"ID":"a","name":"b","status":"Draft","steps":[]})"},
      {"workflow", R"({"x":1,"x":[{"deep":[[[]]]}],"id":"a","name":"b","status":"Draft","steps":[]})"},
      {"workflow", R"({"id":"a","name":"b"})"},
      {"workflow", R"({"name":"b"} )"},
      {"workflow", R"({"id":"a","name":"b","status":{"Draft":1},"steps":[]})"},
      {"workflow", R"({"id":"a","name":"b","status":{},"steps":[]})"},
      {"workflow", R"({"id":"a","name":"b","status":{"Draft":null,"Ready":null},"steps":[]})"},
      {"workflow", R"({"id":"a","name":"b","status":{1:null},"steps":[]})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[{"id":"s","name":"n","on_error":"retry","do":null}]})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[{"id":"s","name":"n","on_error":"retry","do":null}, 1]})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[{"id":"s","name":"n","on_error":{"retry":{"max":1},"skip":null},"do":1}]})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[["s","n","",{"retry":[1,2,3.5]},null,null,{"seq":[]}]]})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[["s","n","","abort",null,null,{},1]]})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[["s","n"]]})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[{"id":"s","name":"n","on_error":{"allow_codes":[[1,2]]},"do":"x"}]})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[{"id":"s","name":"n","on_error":{"allow_codes":{"codes":[2147483648]}},"do":"x"}]})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[{"id":"s","name":"n","on_error":{"retry":{"max":1,"max":2}},"do":"x"}]})"},
      {"workflow", R"(["a","b",null,null,"Draft",[],null,null])"},
      {"workflow", R"(["a","b",null,null,"Draft",[],null])"},
      {"workflow", R"(["a","b"])"},
      {"workflow", R"(["a","b",null,null,"Draft",[],null,null,[],null,[],false,1])"},
      {"workflow", R"(["a","b",null,null,"Draft",[],null,null,[],null,[],false,])"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[],})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[] "x":1})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[],"x":[1,]})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[],"x":{"a":1,}})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[],"x":"\u0001"})"},
      {"workflow", "{\"id\":\"a\x01\",\"name\":\"b\",\"status\":\"Draft\",\"steps\":[]}"},
      {"workflow", "{\"x\":\"a\x01\",\"id\":\"a\",\"name\":\"b\",\"status\":\"Draft\",\"steps\":[]}"},
      {"workflow", R"({"id":"\ud83d\ude00","name":"\ud83d","status":"Draft","steps":[]})"},
      {"workflow", R"({"id":"a","name":"\ud83dx","status":"Draft","steps":[]})"},
      {"workflow", R"({"id":"a","name":"\ude00","status":"Draft","steps":[]})"},
      {"workflow", R"({"id":"a","name":"\u12","status":"Draft","steps":[]})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[],"timeout_secs":1e400})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[],"x":1e400})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[],"timeout_secs":12345678901234567890123})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[],"timeout_secs":-0})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[],"timeout_secs":0.1e-5})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[],"dry_run":nul})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[],"doc":nulx})"},
      {"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[{"id":"s","name":"n","do":{"tool":"a","tool":"b"}}]})"},
      {"workflow", std::string(R"({"id":"a","name":"b","status":"Draft","steps":[{"id":"s","name":"n","do":)") +
                       std::string(126, '[') + std::string(126, ']') + "}]}"},
      {"workflow", std::string(R"({"id":"a","name":"b","status":"Draft","steps":[{"id":"s","name":"n","do":)") +
                       std::string(125, '[') + std::string(125, ']') + "}]}"},
      {"workflow", std::string(R"({"id":"a","name":"b","status":"Draft","steps":[],"x":)") + std::string(300, '[') +
                       std::string(300, ']') + "}"},
      {"run", R"(["r","2024-01-01T00:00:00Z"])"},
      {"run", R"(["r","2024-01-01T00:00:00Z",null,"Success"])"},
      {"run", R"({"started_at":"2024-01-01T00:00:00Z"})"},
      {"run", R"({"run_id":"r","started_at":"2024-01-01T00:00:00+08:00","status":"running"})"},
      {"run", R"({"run_id":"r","started_at":"2024-01-01T00:00:00+08:00","status":"Success","steps":null})"},
      {"run", R"({"run_id":"r","started_at":" 2024-01-01T00:00:00Z","status":"Success"})"},
      {"run", R"({"run_id":"r","started_at":"2024-01-01T00:00:00Zjunk","status":"Success"})"},
      {"run", R"({"run_id":"r","started_at":"2024-02-30T00:00:00Z","status":"Success"})"},
      {"run", R"({"run_id":"r","started_at":"2024-01-01T25:00:00Z","status":"Success"})"},
      {"run", R"({"run_id":"r","started_at":"2024-01-01T00:00:00.5-01:30","status":"Success"})"},
      {"step_run", R"(["a","2024-01-01T00:00:00Z"])"},
      {"step_run", R"(["a","2024-01-01T00:00:00Z",null,"Skipped"])"},
      {"step_run", R"(["a","2024-01-01T00:00:00Z",null,"Skipped",null,1])"},
      {"schedule_run", R"(["r","w","t","2024-01-01T00:00:00Z"])"},
      {"schedule_run", R"(["r","w","t","2024-01-01T00:00:00Z",null,"Running",null,[]])"},
      {"schedule_run", R"({"run_id":"r","workflow_id":"w","workflow_title":"t","started_at":"2024-01-01T00:00:00Z","status":"Running"})"},
      {"summary", R"(["w","n","Draft",null,null,1,null])"},
      {"summary", R"({"id":"w","name":"n","status":"Draft","step_count":-1})"},
      {"summary", R"({"id":"w","name":"n","status":"Draft"})"},
      {"index", "[]"},
      {"index", R"([{"id":"w","name":"n","status":"Draft","step_count":1},{"id":"w"}])"},
      {"optional_run_status", "null"},
      {"optional_run_status", "nul"},
      {"optional_run_status", "nulx"},
      {"optional_run_status", "\"Paused\""},
      {"optional_run_status", R"({"Error":"x"})"},
      {"optional_run_status", R"({"Error":"x","Running":null})"},
      {"optional_run_status", "5"},
      {"schedule", R"(["* * * * *"])"},
      {"schedule", R"({"interval_minutes":5})"},
      {"input", R"({"name":"n","options":["a",1]})"},
      {"input", R"({"name":"n","type":{"enum":null}})"},
      {"input", R"({"name":"n","type":"Enum"})"},
  };
  // Three of these go deep: runs of 125 and 126 brackets inside a step that is already three
  // levels down make 128 and 129 levels, on either side of serde_json's default limit of 128, and
  // a run of 300 sits under the key x. Others give several faults at once, to show which one is
  // reported first.
  for (const auto& [reader, text] : handpicked) cases.push_back({reader, text});

  // The value readers, on every good document and on shapes that only a value can take.
  for (const auto& [reader, text] : bases) {
    // ours() has no value reader for summary or schedule_run, so those two would come back as BAD.
    if (reader == "workflow" || reader == "run" || reader == "input" || reader == "schedule")
      cases.push_back({reader + "_value", text});
  }
  // Every text here is sound JSON, so the cases turn on shape alone: arrays with too few or too
  // many elements, variants given as a string, as an object with one key or with several, and
  // numbers of the wrong kind or sign.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"workflow_value", R"({"id":"a","name":"b","status":"Draft","steps":[]})"},
      {"workflow_value", R"(["a","b",null,null,"Draft",[],null,null])"},
      {"workflow_value", R"(["a","b",null,null,"Draft",[],null,null,[],null,[],false,1])"},
      {"workflow_value", R"(["a","b"])"},
      {"workflow_value", R"({"id":"a","name":"b","Status":"Draft"})"},
      {"workflow_value", R"({"id":"a","name":"b","status":{"Ready":null,"Draft":null},"steps":[]})"},
      {"workflow_value", R"({"id":"a","name":"b","status":{"Nope":null,"Draft":null},"steps":[]})"},
      {"workflow_value", R"({"id":"a","name":"b","status":{},"steps":[]})"},
      {"workflow_value", R"({"id":"a","name":"b","status":null,"steps":[]})"},
      {"workflow_value", R"({"id":"a","name":"b","status":"ready","steps":[]})"},
      {"workflow_value", R"({"id":"a","name":"b","status":"Draft","steps":[],"timeout_secs":30.0})"},
      {"workflow_value", R"({"id":"a","name":"b","status":"Draft","steps":[],"timeout_secs":-30})"},
      {"workflow_value", R"({"id":"a","name":"b","status":"Draft","steps":[],"timeout_secs":"30"})"},
      {"step_value", R"(["s","n","","abort",null,null])"},
      {"step_value", R"(["s","n","","abort",null,null,{},1])"},
      {"step_value", R"({"id":"s","name":"n","on_error":{"retry":{"max":2}},"do":1})"},
      {"step_value", R"({"id":"s","name":"n","on_error":{"retry":[2]},"do":1})"},
      {"step_value", R"({"id":"s","name":"n","on_error":"retry","do":1})"},
      {"step_value", R"({"id":"s","name":"n","on_error":{"skip":null},"do":1})"},
      {"step_value", R"({"id":"s","name":"n","on_error":{"skip":0},"do":1})"},
      {"step_value", R"({"id":"s","name":"n","on_error":{"allow_codes":{}},"do":1})"},
      {"step_value", R"({"id":"s","name":"n","on_error":5,"do":1})"},
      {"run_value", R"({"run_id":"r","started_at":null,"status":"Success"})"},
      {"run_value", R"({"run_id":"r","started_at":"2024-01-01T00:00:00Z","status":{"Error":null}})"},
      {"run_value", R"({"run_id":"r","started_at":"2024-01-01T00:00:00Z","status":{"Error":"m"},"steps":[["a","2024-01-01T00:00:00Z",null,"Running",null,1]]})"},
      {"on_error_value", R"({"retry":{"max":2}})"},
      {"on_error_value", R"({"retry":[2]})"},
      {"on_error_value", R"({"Retry":{"max":2}})"},
      {"run_status_value", R"({"Error":"x"})"},
      {"run_status_value", R"("Error")"},
      {"run_status_value", R"({"Running":1})"},
      {"run_status_value", R"([])"},
      {"condition_value", R"({"equals":[{"var":"a"},"b"]})"},
      {"condition_value", R"({"equals":"x","always":true})"},
      {"condition_value", R"({"regex":["a","b"],"equals":["c"]})"},
      {"condition_value", R"({"gt":[{"var":"n"},5]})"},
      {"condition_value", R"({"not_empty":[{"var":"x"}]})"},
      {"condition_value", R"({"always":"yes"})"},
      {"condition_value", R"({"Equals":[]})"},
      {"condition_value", R"({})"},
      {"condition_value", R"([])"},
      {"var_ref_value", R"({"var":"x","default":"1"})"},
      {"var_ref_value", R"({"var":7})"},
      {"var_ref_value", R"("")"},
      {"var_ref_value", R"(3)"},
  };
  for (const auto& v : values) cases.push_back({v.first, v.second});
  // The scheduler's binding: its own keys first, then the settings from the entries left over. A zone is
  // always given: where none is, ours is the machine's zone, not a fixed one.
  const char* bindings[] = {
      R"({"cron":"0 9 * * *","timezone":"UTC"})",
      R"({"note":"x","cron":"0 9 * * *","timezone":"UTC","enabled":false,"label":"l","interval_minutes":15,"inputs":{"b":1,"a":[2]},"anchor_at":"2026-05-01T10:00:07.5+02:00"})",
      R"({"cron":"x","timezone":"UTC","interval_minutes":null,"label":null,"anchor_at":null})",
      R"({"timezone":"UTC"})",
      R"({"cron":5,"timezone":"UTC"})",
      R"({"cron":"x","timezone":null})",
      R"({"cron":null,"timezone":"UTC"})",
      R"({"cron":"x","timezone":"UTC","enabled":null})",
      R"({"cron":"x","timezone":"UTC","enabled":"true"})",
      R"({"cron":"x","timezone":"UTC","interval_minutes":4294967296})",
      R"({"cron":"x","timezone":"UTC","interval_minutes":-1})",
      R"({"cron":"x","timezone":"UTC","interval_minutes":1.5})",
      R"({"cron":"x","timezone":"UTC","inputs":null})",
      R"({"cron":"x","timezone":"UTC","inputs":[1]})",
      R"({"cron":"x","timezone":"UTC","anchor_at":"yesterday"})",
      R"({"cron":"x","timezone":"UTC","anchor_at":5})",
      R"({"anchor_at":"bad","cron":5})",
      R"({"cron":5,"inputs":null})",
      R"({"inputs":{},"anchor_at":"2026-01-01T00:00:00Z","Cron":"x","timezone":"UTC"})",
      R"(["x","UTC"])",
      R"("x")",
      "null",
  };
  // Entries with two faults, such as a bad anchor_at next to a numeric cron, pin the order in
  // which the binding's keys are checked, because the message names just one of them.
  for (const char* b : bindings) cases.push_back({"binding_value", b});
  // Actions: every kind with good and broken content.
  const std::vector<std::string> actions = {
      R"({"tool":"web_search"})", R"({"tool":"t","with":null})", R"({"call":"w","tool":"t"})", R"({"tool":5})",
      R"("text")", R"(5)", R"([1])", R"(null)", R"({"seq":[]})",
      R"({"seq":[{"id":"a","name":"b","do":1},{"id":"c","do":1}]})",
      R"({"seq":[{"id":"a","name":"b","do":{"nothing":1}}]})", R"({"wait":"Confirm"})",
      R"({"wait":"Confirm","auto":null})", R"({"chat":"x","with":null})", R"({"chat":"x"})",
      R"({"chat":"x","with":{"temperature":1,"goal":"g","agent_id":"a"}})", R"({"chat":"x","with":{"max_steps":10.0}})",
      R"({"chat":"x","with":{"max_steps":-1}})", R"({"chat":"x","with":{"screenshot":null}})",
      // Short option arrays take their defaults (the packaged serde predates that; not compared here).
      R"({"chat":"x","with":[null,true,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})",
      R"({"chat":"x","with":[null,true,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})",
      R"({"loop":{"do":[]}})", R"({"loop":{"repeat":null,"do":[]}})", R"({"loop":{"max":null,"do":[]}})",
      R"({"loop":{"for_each":{"items":"x","as":"it"},"do":[]}})", R"({"loop":[null,null,null,100,[]]})",
      R"({"loop":[null,null,null,100]})", R"({"if":{"condition":{"gt":[{"var":"n"},"5"]},"then":[]}})",
      R"({"if":{"condition":{"gt":[{"var":"n"},5]},"then":[]}})", R"({"assert":{"condition":{"always":"yes"}}})",
      R"({"assert":{"condition":{"always":false},"message":"m"}})", R"({"break":true})", R"({"break":false})",
      R"({"break":1})", R"({"break":"true"})", R"({"continue":true,"x":1})", R"({"sleep":1.5})", R"({"sleep":2})",
      R"({"sleep":"2"})", R"({"script":{"runtime":"python","code":"x"}})", R"({"script":{"code":"x"}})",
      R"({"mcp":{"server":"s","tool":"t"}})", R"({"mcp":["s","t",{"a":1}]})", R"({"mcp":["s","t",{"a":1},2]})",
      R"({"seq":[{"id":"a","name":"b","on_error":{"retry":{}},"do":1}]})",
      R"({"seq":[{"id":"a","name":"b","on_error":{"retry":[3]},"do":1}]})",
      R"({"seq":[{"id":"a","name":"b","on_error":{"abort":null,"skip":null},"do":1}]})",
      R"({"seq":[{"id":"a","name":"b","timeout_secs":-1,"do":1}]})",
      R"({"seq":[["a","b","","abort",null,null,1]]})", R"({"seq":[["a","b","","abort",null,null,1,2]]})",
  };
  // Here the content of an action arrives as a finished value; the loop after this one places the
  // same content inside a workflow text, where it passes through the text reader.
  for (const auto& a : actions) cases.push_back({"action_value", a});
  // Actions inside text: the buffered form keeps repeated keys, which a value cannot.
  for (const auto& a : actions)
    cases.push_back({"workflow", R"({"id":"a","name":"b","status":"Draft","steps":[{"id":"s","name":"n","do":)" + a + "}]}"});
  return cases;
}

// All cases go to the reference in one run: they are written to a file, one per line, and its
// output is then read back line by line next to the same list. The answers carry no case number,
// so their position is the only link between the two.
TEST(ReaderDifferential, EveryMessageAndPositionMatchesTheReference) {
#ifndef VELKOR_SERDE_REFERENCE
  // Fails instead of skipping, since without the reference nothing would be compared and a pass
  // would mean nothing.
  FAIL() << "the serde_json reference is not built: install Debian's cargo and crates (scripts/install-deps.sh), "
            "then configure again";
#else
  const std::filesystem::path reference = VELKOR_SERDE_REFERENCE;
  ASSERT_TRUE(std::filesystem::exists(reference)) << "the serde_json reference was not built: " << reference;
  const auto cases = corpus();
  velkor::testing::TempDir dir;
  std::string lines;
  // An input of {} for the workflow reader becomes the word workflow, a tab and 7b7d. An empty
  // input leaves the part after the tab empty but still takes up a line, and so still gets its own
  // answer.
  for (const auto& c : cases) lines += c.reader + "\t" + hex(c.input) + "\n";
  const auto file = dir.write("cases.txt", lines);
  // Passes our default zone along with the file. The schedule in kWorkflow names no zone, so two
  // sides with different defaults could disagree on it. The run is limited to two minutes.
  auto run = run_capture(reference.string(), std::vector<std::string>{file.string(), default_cron_tz()},
                         std::chrono::minutes(2));
  ASSERT_TRUE(run) << run.error().to_string();
  // A reference that stopped with an error may have answered part of the cases, so its output is
  // not used and its error text is shown.
  ASSERT_EQ(run->status.code, 0) << run->err;
  std::istringstream in(run->out);
  std::string theirs;
  std::size_t compared = 0, mismatches = 0;
  for (const auto& c : cases) {
    // The answer is taken before any case can be skipped. Moving this below the continue would
    // pair every later case with the wrong line.
    ASSERT_TRUE(std::getline(in, theirs)) << "the reference answered fewer cases";
    if (theirs.rfind("BAD", 0) == 0 || beyond_nanosecond_years(theirs)) continue;
    std::string mine = ours(c);
    // The reference answers with one line per case, so a line break in our message is turned into
    // a backslash and an n before comparing. The search resumes at p without finding the same
    // place again, as the replacement contains no line break.
    for (std::size_t p = 0; (p = mine.find('\n', p)) != std::string::npos;) mine.replace(p, 1, "\\n");
    ++compared;
    if (!same(mine, theirs)) {
      ++mismatches;
      // PrintToString escapes control bytes, so the failing input can be read in the log.
      ADD_FAILURE() << c.reader << " of " << ::testing::PrintToString(c.input) << "\n  ours:      " << mine
                    << "\n  reference: " << theirs;
      // Ends the loop at the 41st mismatch, so that one broken rule does not fill the log with
      // thousands of entries.
      if (mismatches > 40) break;
    }
  }
  // Guards against a pass with little behind it, for instance if the reference answered BAD to
  // nearly everything. Skipped cases do not count towards the 1000.
  EXPECT_GT(compared, 1000u);
#endif
}

}  // namespace
}  // namespace velkor::workflow
