// Writes the page's command and event types from the native declarations (core/command_declarations.hpp,
// core/event_surface.hpp) and the descriptions the records and events are written from: commands.gen.ts,
// events.gen.ts and commands.gen.json (each command's and channel's state, for the frontend check that
// lists the call sites and listeners). A file whose text is unchanged is left alone.
//
//   velkor_command_types_gen <out dir> [--omit-command NAME]... [--omit-field KIND.FIELD]...
//
// KIND is a command (one of its arguments), an event or channel (one of its fields) or a record the
// commands answer or take (one of its interface's fields).
//
// The omissions write the types as if that declaration were gone; the tests use them to show that the
// page's type check fails where a page relies on it.

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/events.hpp"
#include "agent/record_types.hpp"
#include "annotation/record_types.hpp"
#include "app/model_settings/record_types.hpp"
#include "app/record_types.hpp"
#include "app/toolbar/record_types.hpp"
#include "browser/record_types.hpp"
#include "config/model_fields.hpp"
#include "config/record_types.hpp"
#include "core/command_surface.hpp"
#include "core/event_surface.hpp"
#include "desktop_automation/record_types.hpp"
#include "dict_ocr/record_types.hpp"
#include "handoff/record_types.hpp"
#include "knowledge/record_types.hpp"
#include "llm/record_types.hpp"
#include "mcp/record_types.hpp"
#include "media/record_types.hpp"
#include "mobile/record_types.hpp"
#include "pdf/record_types.hpp"
#include "plugins/record_types.hpp"
#include "relay/record_types.hpp"
#include "semantic_desktop/record_types.hpp"
#include "skill/record_types.hpp"
#include "speech/record_types.hpp"
#include "tools/record_types.hpp"
#include "wfengine/record_types.hpp"
#include "wfengine/scoped_edit_fields.hpp"
#include "workflow/events.hpp"
#include "workflow/record_types.hpp"

namespace {

using velkor::CommandArgInfo;
using velkor::CommandState;

struct Omissions {
  std::set<std::string, std::less<>> commands;
  std::set<std::string, std::less<>> fields;  // "kind.field" or "channel.field"
  // Built commands written as not built, so the pages' check of that path has a command to check it on.
  std::set<std::string, std::less<>> not_built;
  CommandState state_of(const velkor::CommandSurfaceEntry& e) const {
    return not_built.contains(e.name) ? CommandState::NotBuilt : e.state;
  }
};

struct Failure {
  std::string what;
};

// The families of records told apart by one key, from the descriptions their writers use.
std::span<const velkor::EventFamily> families() {
  static const velkor::EventFamily all[] = {velkor::agent::agent_event_family(),
                                            velkor::workflow::workflow_event_family()};
  return all;
}

bool is_family(std::string_view type) {
  for (const auto& f : families()) {
    if (f.name == type) return true;
  }
  return false;
}

// A described record (workflow/record_types.hpp, config/record_types.hpp) has its own types, as read where
// a page sends it and as written where a page reads it; an answer record (app/record_types.hpp) has its type
// as written where a page reads it. Any other record named by type, and an answer record a page sends, is any
// object where a page sends it (its fields are checked on the native side) and a record of unknown fields
// where a page reads it.
enum class Side { Sent, Read };

// The answer records of the areas beyond the conversation's, each area's list of described records: the
// generator asks them whether a name is one of theirs and writes their interfaces.
template <class... Lists>
struct AnswerRecordLists {
  static bool has(std::string_view name) { return (Lists::has(name) || ...); }
  static std::string text() { return (std::string{} + ... + Lists::text(true)); }
};
using AnswerRecords = AnswerRecordLists<velkor::agent::TsAnswerRecords,
                                    velkor::annotation::TsAnswerRecords,
                                    velkor::dict_ocr::TsAnswerRecords,
                                    velkor::semantic_desktop::TsAnswerRecords,
                                    velkor::knowledge::TsAnswerRecords,
                                    velkor::skill::TsAnswerRecords,
                                    velkor::app::toolbar_answers::TsAnswerRecords,
                                    velkor::media::TsAnswerRecords,
                                    velkor::pdf::TsAnswerRecords,
                                    velkor::speech::TsAnswerRecords,
                                    velkor::app::llm_config::TsAnswerRecords,
                                    velkor::mobile::TsAnswerRecords,
                                    velkor::plugins::TsAnswerRecords,
                                    velkor::mcp::TsAnswerRecords,
                                    velkor::llm::TsAnswerRecords,
                                    velkor::tools::TsAnswerRecords,
                                    velkor::wfengine::TsAnswerRecords,
                                    velkor::browser::TsAnswerRecords,
                                    velkor::desktop_automation::TsAnswerRecords,
                                    velkor::handoff::TsAnswerRecords,
                                    velkor::relay::TsAnswerRecords>;

std::string ts_type(std::string_view type, Side side) {
  constexpr std::string_view kOrNull = " or null";
  if (type.ends_with(kOrNull)) return ts_type(type.substr(0, type.size() - kOrNull.size()), side) + " | null";
  if (type == "text") return "string";
  if (type == "bool") return "boolean";
  if (type == "u8" || type == "u16" || type == "u32" || type == "u64" || type == "i32" || type == "i64" ||
      type == "f32" || type == "f64") {
    return "number";
  }
  if (type == "json") return "unknown";
  if (type == "null") return "null";
  if (type == "text map") return "Record<string, string>";
  if (type == "header list") return "Array<[string, string]>";
  // A choice a command takes by its id: the union of the ids, on both sides.
  if (type == "TransportKind") return velkor::config::model_fields::id_union<velkor::TransportKind>();
  if (type.starts_with("list of ")) return fmt::format("Array<{}>", ts_type(type.substr(8), side));
  if (is_family(type)) return std::string(type);
  if (velkor::workflow::is_described_record(type) || velkor::config::is_described_record(type) ||
      velkor::wfengine::scoped_edit::fields::is_described_record(type)) {
    return std::string(type) + (side == Side::Sent ? "Input" : "");
  }
  if (velkor::app::is_described_answer_record(type) || AnswerRecords::has(type)) {
    return side == Side::Sent ? "object" : std::string(type);
  }
  if (!type.empty() && type.front() >= 'A' && type.front() <= 'Z') return side == Side::Sent ? "object" : "JsonRecord";
  throw Failure{fmt::format("unknown type notation \"{}\"", type)};
}

std::string ts_fields(const std::vector<CommandArgInfo>& fields, std::string_view owner, Side side,
                      const Omissions& omit) {
  std::string out;
  for (const auto& f : fields) {
    if (omit.fields.contains(fmt::format("{}.{}", owner, f.key))) continue;
    if (!out.empty()) out += "; ";
    out += f.optional ? fmt::format("{}?: {} | null", f.key, ts_type(f.type, side))
                     : fmt::format("{}: {}", f.key, ts_type(f.type, side));
  }
  return out;
}

std::string_view state_text(CommandState s) {
  switch (s) {
    case CommandState::Built: return "built";
    case CommandState::NotBuilt: return "not_built";
    case CommandState::Window: return "window";
  }
  return "built";
}

// The fields of `{ a: T; b?: U }` at the top level of the braces, as written.
std::vector<std::string> interface_fields(std::string_view body) {
  std::vector<std::string> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '{' || c == '<' || c == '(' || c == '[') ++depth;
    if (c == '}' || c == '>' || c == ')' || c == ']') --depth;
    if (depth == 0 && c == ';') {
      out.emplace_back(body.substr(start, i - start));
      start = i + 2;  // "; "
    }
  }
  if (start < body.size()) out.emplace_back(body.substr(start));
  return out;
}

// The record interfaces of `ts` with the omitted "Record.field" fields taken out, as if their
// descriptions lacked them (command arguments and event fields are left out where they are written).
std::string without_record_fields(std::string ts, const Omissions& omit) {
  for (const auto& omission : omit.fields) {
    const auto dot = omission.find('.');
    if (dot == std::string::npos) continue;
    const std::string head = "\nexport interface " + omission.substr(0, dot) + " { ";
    const std::string field = omission.substr(dot + 1);
    const auto at = ts.find(head);
    if (at == std::string::npos) continue;
    const auto body_start = at + head.size();
    const auto line_end = ts.find('\n', body_start);
    if (line_end == std::string::npos || line_end < body_start + 2) continue;
    const auto body_end = line_end - 2;  // before " }"
    std::string kept;
    for (const auto& f : interface_fields(std::string_view(ts).substr(body_start, body_end - body_start))) {
      if (f.starts_with(field + ": ") || f.starts_with(field + "?: ")) continue;
      kept += (kept.empty() ? "" : "; ") + f;
    }
    ts.replace(body_start, body_end - body_start, kept);
  }
  return ts;
}

std::string commands_ts(const Omissions& omit) {
  std::string out =
      "// Generated at build time by velkor_command_types_gen from the native command declarations\n"
      "// (src/core/command_declarations.hpp); never edited by hand.\n\n"
      "/** A record whose fields are not described here: read it as unknown JSON. */\n"
      "export type JsonRecord = { readonly [key: string]: unknown };\n\n" +
      velkor::workflow::record_types_ts() + velkor::config::record_types_ts() +
      velkor::app::answer_record_types_ts() + velkor::wfengine::scoped_edit::fields::record_types_ts() +
      AnswerRecords::text() +
      "\n"
      "/** built: the program answers it; window: the window shell answers it; not_built: declared, answered\n"
      " * with \"not found\" until its area is built, so pages call it only through bridgeInvokeNotBuilt. */\n"
      "export type CommandState = \"built\" | \"not_built\" | \"window\";\n\n"
      "export interface Commands {\n";
  for (const auto& e : velkor::command_surface()) {
    if (omit.commands.contains(e.name)) continue;
    const auto args = velkor::surface_arguments(e);
    const std::string args_ts =
        args.empty() ? "Record<string, never>" : "{ " + ts_fields(args, e.name, Side::Sent, omit) + " }";
    const std::string answer = e.answer.empty() ? "unknown" : ts_type(e.answer, Side::Read);
    out += fmt::format("  {}: {{ args: {}; answer: {}; state: \"{}\" }};\n", e.name, args_ts, answer,
                       state_text(omit.state_of(e)));
  }
  out +=
      "}\n\n"
      "export type CommandName = keyof Commands;\n"
      "export type CommandIn<S extends CommandState> =\n"
      "  { [C in CommandName]: Commands[C][\"state\"] extends S ? C : never }[CommandName];\n"
      "/** The commands a page may call directly. */\n"
      "export type CallableCommand = CommandIn<\"built\" | \"window\">;\n"
      "/** Declared commands nothing answers yet. */\n"
      "export type NotBuiltCommand = CommandIn<\"not_built\">;\n"
      "export type CommandArgs<C extends CommandName> = Commands[C][\"args\"];\n"
      "export type CommandAnswer<C extends CommandName> = Commands[C][\"answer\"];\n"
      "/** The arguments parameter of a call: optional when the command needs no key. */\n"
      "export type CommandArgsParam<C extends CommandName> = Record<string, never> extends CommandArgs<C>\n"
      "  ? [args?: CommandArgs<C>]\n"
      "  : [args: CommandArgs<C>];\n";
  return out;
}

// The types of commands.gen.ts that `ts` names: JsonRecord and the described records, in name order.
std::set<std::string> commands_records_named(std::string_view ts) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < ts.size();) {
    const auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    if (!word_char(ts[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < ts.size() && word_char(ts[end])) ++end;
    const auto word = ts.substr(i, end - i);
    if (word == "JsonRecord" || velkor::app::is_described_answer_record(word) || AnswerRecords::has(word)) {
      names.emplace(word);
    }
    i = end;
  }
  return names;
}

std::string events_ts(const Omissions& omit) {
  std::string out =
      "// Generated at build time by velkor_command_types_gen from the native event declarations\n"
      "// (src/core/event_surface.cpp) and the events' descriptions (src/agent/event_fields.hpp,\n"
      "// src/workflow/event_fields.hpp); never edited by hand.\n\n"
      "";
  for (const auto& f : families()) {
    const auto family = f.name;
    out += fmt::format("export type {} =\n", family);
    std::string kinds;
    for (const auto& k : f.kinds) {
      const auto fields = ts_fields(velkor::parse_fields(k.fields), k.kind, Side::Read, omit);
      out += fmt::format("  | {{ {}: \"{}\"{}{} }}\n", f.tag, k.kind, fields.empty() ? "" : "; ", fields);
      kinds += fmt::format("{}\"{}\"", kinds.empty() ? "" : ", ", k.kind);
    }
    out += ";\n\n";
    out += fmt::format("export type {0}Type = {0}[\"{1}\"];\n", family, f.tag);
    out += fmt::format("const {}_KINDS: ReadonlySet<unknown> = new Set<string>([{}]);\n", family, kinds);
    out += fmt::format(
        "/** A payload is a {0} when its {1} is one of the declared kinds; the emitters are checked against the\n"
        " * declarations on the native side. */\n"
        "export function is{0}(value: unknown): value is {0} {{\n"
        "  return typeof value === \"object\" && value !== null &&\n"
        "    {0}_KINDS.has((value as {{ {1}?: unknown }}).{1});\n"
        "}}\n\n",
        family, f.tag);
  }
  out += "export interface Events {\n";
  for (const auto& c : velkor::event_channels()) {
    std::string payload = "null";
    if (velkor::is_record_payload(c.payload)) payload = ts_type(c.payload, Side::Read);
    else if (c.payload != "null") payload = "{ " + ts_fields(velkor::parse_fields(c.payload), c.name, Side::Read, omit) + " }";
    out += fmt::format("  \"{}\": {};\n", c.name, payload);
  }
  out +=
      "}\n\n"
      "export type EventName = keyof Events;\n"
      "export type EventPayload<E extends EventName> = Events[E];\n";
  const auto imports = commands_records_named(out);
  if (!imports.empty()) {
    const auto at = out.find("\n\n") + 2;
    out.insert(at, fmt::format("import type {{ {} }} from \"./commands.gen\";\n\n", fmt::join(imports, ", ")));
  }
  return out;
}

// {"commands": {name: state}, "events": {channel: state}}.
std::string states_json(const Omissions& omit) {
  std::string out = "{\n  \"commands\": {\n";
  bool first = true;
  for (const auto& e : velkor::command_surface()) {
    if (omit.commands.contains(e.name)) continue;
    out += fmt::format("{}    \"{}\": \"{}\"", first ? "" : ",\n", e.name, state_text(omit.state_of(e)));
    first = false;
  }
  out += "\n  },\n  \"events\": {\n";
  first = true;
  for (const auto& c : velkor::event_channels()) {
    out += fmt::format("{}    \"{}\": \"{}\"", first ? "" : ",\n", c.name, state_text(c.state));
    first = false;
  }
  return out + "\n  }\n}\n";
}

// Writes `text` unless the file already holds it, so a build that changed no declaration touches nothing.
void write_if_changed(const std::filesystem::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == text) return;
    }
  }
  const auto tmp = std::filesystem::path(path).concat(".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw Failure{fmt::format("cannot write {}", tmp.string())};
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <out dir> [--omit-command NAME]... [--omit-field KIND.FIELD]... [--not-built NAME]...\n",
                 argv[0]);
    return 2;
  }
  Omissions omit;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc || (flag != "--omit-command" && flag != "--omit-field" && flag != "--not-built")) {
      std::fprintf(stderr, "velkor_command_types_gen: unknown argument %s\n", argv[i]);
      return 2;
    }
    (flag == "--omit-command" ? omit.commands : flag == "--omit-field" ? omit.fields : omit.not_built).insert(argv[++i]);
  }
  try {
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    write_if_changed(dir / "commands.gen.ts", without_record_fields(commands_ts(omit), omit));
    write_if_changed(dir / "events.gen.ts", events_ts(omit));
    write_if_changed(dir / "commands.gen.json", states_json(omit));
  } catch (const Failure& f) {
    std::fprintf(stderr, "velkor_command_types_gen: %s\n", f.what.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkor_command_types_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
