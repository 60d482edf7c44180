#pragma once
// Named frontend commands. Each command area registers its handlers next to their code with
// register_<area>_commands(CommandRegistry&); the window shell dispatches by name.
//
// A typed handler is a plain function of an argument struct answering std::expected<R, std::string>,
// std::expected<R, CodedError> (its words are the answer's error) or a plain R. The struct lists its fields
// once, in the order they are read, with their camelCase keys:
//
//   struct RenameArgs {
//     std::string id;
//     std::optional<std::string> newName;
//     static constexpr auto kArgs = std::tuple{command_arg("id", &RenameArgs::id),
//                                              command_arg("newName", &RenameArgs::newName)};
//   };
//   registry.add_typed<RenameArgs>("rename_item", [](RenameArgs a) -> std::expected<RenamedItem, std::string> {...});
//
// The name is the command's declaration (core/command_declarations.hpp), found at compile time: a name
// nothing declares, a command declared not built or answered by the window, an argument struct that reads
// other keys or types than the declaration says, and an answer of another type than the declared one do not
// compile, the error naming the registration. A handler that still writes its answer as JSON is allowed only
// for a command marked "answer by hand" in its declaration (and a marked command's typed handler is refused,
// so the marks only go).
// The registry decodes the arguments (failures answer fixed texts, the handler is not called) and encodes
// the answer with to_json, so handlers never read raw JSON.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/command_declarations.hpp"
#include "utils/cancel.hpp"
#include "utils/json.hpp"

namespace velkor {

class BlockingPool;
class Runtime;

// A command answers its JSON value or an error text shown to the user.
using CommandResult = std::expected<Json, std::string>;
using CommandHandler = std::function<CommandResult(const Json& args)>;

// A call's arguments as a page sends them: normally a JSON object, sometimes a raw byte body.
struct RawPayload {
  std::vector<std::uint8_t> bytes;
};
using CommandPayload = std::variant<Json, RawPayload>;

// One field of a typed argument struct: its key in the call's object and the member it fills. A member of
// type std::optional<T> is optional (absent or null gives nothing); every other member is required.
template <typename S, typename T>
struct CommandArg {
  const char* key;
  T S::*member;
};
template <typename S, typename T>
constexpr CommandArg<S, T> command_arg(const char* key, T S::*member) {
  return {key, member};
}

// The argument struct of a command that takes nothing: its payload is never looked at.
struct NoArgs {
  static constexpr auto kArgs = std::tuple<>{};
};

// The fixed texts of argument decoding, filled with the command name and the key.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
// What the shell answers for a name no command has.
std::string command_not_found_text(std::string_view command);

namespace command_decode {

// The decoder's message for a value that is not of the expected kind: "invalid type: integer `5`,
// expected a string".
std::string invalid_type(const Json& found, std::string_view expected);
// "invalid value: integer `300`, expected u8".
std::string out_of_range(const Json& found, std::string_view expected);
// A message of nlohmann's without its "[json.exception...] " prefix.
std::string library_message(const std::exception& e);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T, typename = void>
struct HasCommandTypeName : std::false_type {};
template <typename T>
struct HasCommandTypeName<T, std::void_t<decltype(T::kCommandTypeName)>> : std::true_type {};

// Whether `text` is how the command surface writes the value type T: "text", "u64", "list of text",
// "json", or the record's own name (a record argument declares `static constexpr std::string_view
// kCommandTypeName`). Compared piece by piece, without building the text: clang cannot evaluate
// libstdc++'s std::string at compile time, and the fuzz targets are built with clang.
template <typename T>
constexpr bool is_type_notation(std::string_view text) {
  if constexpr (IsOptional<T>::value) return is_type_notation<typename T::value_type>(text);
  else if constexpr (std::is_same_v<T, Json>) return text == "json";
  else if constexpr (std::is_same_v<T, bool>) return text == "bool";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return text == "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return text == "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return text == "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return text == "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return text == "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return text == "i64";
  else if constexpr (std::is_same_v<T, float>) return text == "f32";
  else if constexpr (std::is_same_v<T, double>) return text == "f64";
  else if constexpr (std::is_same_v<T, std::string>) return text == "text";
  else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return text == "text map";
  else if constexpr (std::is_same_v<T, std::vector<std::pair<std::string, std::string>>>) return text == "header list";
  else if constexpr (IsVector<T>::value) {
    constexpr std::string_view kList = "list of ";
    return text.starts_with(kList) && is_type_notation<typename T::value_type>(text.substr(kList.size()));
  } else if constexpr (HasCommandTypeName<T>::value) {
    return text == T::kCommandTypeName;
  } else {
    return text == "record";
  }
}

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else return "an integer";
}

// Decodes one value strictly: no number is truncated or rounded into a narrower type, no text becomes a
// number. Records go through their own from_json.
template <typename T>
[[nodiscard]] std::expected<T, std::string> decode(const Json& j) {
  if constexpr (std::is_same_v<T, Json>) {
    return j;
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) return T{};
    auto inner = decode<typename T::value_type>(j);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return std::unexpected(invalid_type(j, "a boolean"));
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(out_of_range(j, integer_name<T>()));
      }
      return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
      const auto v = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return std::unexpected(out_of_range(j, integer_name<T>()));
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return std::unexpected(out_of_range(j, integer_name<T>()));
        }
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          return std::unexpected(out_of_range(j, integer_name<T>()));
        }
      }
      return static_cast<T>(v);
    }
    return std::unexpected(invalid_type(j, integer_name<T>()));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return std::unexpected(invalid_type(j, "a number"));
    return j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
    return j.get<std::string>();
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
    T out;
    out.reserve(j.size());
    for (const auto& element : j) {
      auto item = decode<typename T::value_type>(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else {
    try {
      return j.get<T>();
    } catch (const std::exception& e) {
      return std::unexpected(library_message(e));
    }
  }
}

// Reads the fields in their listed order; the first that cannot be read ends it with its error text.
template <typename Args>
[[nodiscard]] std::expected<Args, std::string> decode_args(std::string_view command, const CommandPayload& payload) {
  Args args{};
  std::optional<std::string> error;
  auto read_one = [&](const auto& field) {
    if (error) return;
    using Member = std::remove_cvref_t<decltype(args.*(field.member))>;
    const Json* json = std::get_if<Json>(&payload);
    if (json == nullptr) {
      error = invalid_args_text(command, field.key, bytes_payload_text(command, field.key));
      return;
    }
    const Json* value = nullptr;
    if (json->is_object()) {
      if (auto it = json->find(field.key); it != json->end()) value = &*it;
    }
    if (value == nullptr) {
      if constexpr (IsOptional<Member>::value) return;
      error = invalid_args_text(command, field.key, missing_key_text(command, field.key));
      return;
    }
    auto decoded = decode<Member>(*value);
    if (!decoded) {
      error = invalid_args_text(command, field.key, decoded.error());
      return;
    }
    args.*(field.member) = std::move(*decoded);
  };
  std::apply([&](const auto&... field) { (read_one(field), ...); }, Args::kArgs);
  if (error) return std::unexpected(std::move(*error));
  return args;
}

template <typename T>
struct IsExpected : std::false_type {};
template <typename T>
struct IsExpected<std::expected<T, std::string>> : std::true_type {};
// A coded error (core/texts.hpp's CodedError, or an area's own with its to_string()): its words are written
// here, where the answer leaves for the page.
template <typename E>
concept WordedError = requires(const E& e) {
  { e.text() } -> std::convertible_to<std::string>;
} || requires(const E& e) {
  { e.to_string() } -> std::convertible_to<std::string>;
};
template <typename T, typename E>
  requires WordedError<E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <typename E>
std::string error_text(E&& error) {
  if constexpr (std::is_convertible_v<E, std::string>) return std::string(std::forward<E>(error));
  else if constexpr (requires { error.text(); }) return error.text();
  else return error.to_string();
}

// The JSON of a handler's value; null for a handler without one. A value that cannot be encoded answers
// the encoder's message.
// An absent optional answers null, a present one its value (the JSON library takes no optional itself).
template <typename T>
[[nodiscard]] CommandResult encode(T&& value) {
  if constexpr (IsOptional<std::remove_cvref_t<T>>::value) {
    if (!value.has_value()) return Json(nullptr);
    return encode(*std::forward<T>(value));
  } else {
    try {
      return Json(std::forward<T>(value));
    } catch (const std::exception& e) {
      return std::unexpected(library_message(e));
    }
  }
}

}  // namespace command_decode

// One argument of a typed command as the registry decodes it.
struct CommandArgInfo {
  std::string key;
  std::string type;  // as the command surface writes it ("text", "list of text", a record's name)
  bool optional = false;
  bool operator==(const CommandArgInfo&) const = default;
};

namespace command_decode {

// Whether the fields of Args are, in order, the arguments `notation` declares ("key: type, [key: type]").
template <typename Args>
constexpr bool reads_as_declared(std::string_view notation) {
  bool same = true;
  std::string_view rest = notation;
  auto one = [&](const auto& field) {
    using Member = std::remove_cvref_t<decltype(std::declval<Args&>().*(field.member))>;
    if (!same || rest.empty()) {
      same = false;
      return;
    }
    const auto comma = rest.find(", ");
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
    const bool optional = item.size() >= 2 && item.front() == '[' && item.back() == ']';
    if (optional) item = item.substr(1, item.size() - 2);
    const auto colon = item.find(": ");
    same = optional == IsOptional<Member>::value && colon != std::string_view::npos &&
           item.substr(0, colon) == std::string_view(field.key) &&
           is_type_notation<Member>(item.substr(colon + 2));
  };
  std::apply([&](const auto&... field) { (one(field), ...); }, Args::kArgs);
  return same && rest.empty();
}

// A handler of a long command takes the call's stop token after its arguments: it is stopped when the
// caller gives up on the call or the program closes.
template <typename F, typename Args>
concept TakesStop = std::is_invocable_v<const F&, Args, std::stop_token>;

// What a handler of type F gives for Args, with or without the stop token.
template <typename F, typename Args>
struct HandlerOutOf {
  using type = std::invoke_result_t<const F&, Args>;
};
template <typename F, typename Args>
  requires TakesStop<F, Args>
struct HandlerOutOf<F, Args> {
  using type = std::invoke_result_t<const F&, Args, std::stop_token>;
};
template <typename F, typename Args>
using HandlerOut = typename HandlerOutOf<F, Args>::type;

template <typename Args, typename F>
decltype(auto) call_handler(const F& handler, Args&& args, std::stop_token stop) {
  if constexpr (TakesStop<F, Args>) {
    return handler(std::forward<Args>(args), std::move(stop));
  } else {
    return handler(std::forward<Args>(args));
  }
}

// The answer of a registration whose answer is not compared with its declaration: a test's own command, a
// command written ahead of its wiring.
struct UncheckedAnswer {};

// What a handler of type F answers for Args, as the page receives it: void for nothing (null).
template <typename F, typename Args>
struct AnswerOf {
  using Out = HandlerOut<F, Args>;
  template <typename T>
  struct ValueOf {
    using type = T;
  };
  template <typename T, typename E>
  struct ValueOf<std::expected<T, E>> {
    using type = T;
  };
  using type = typename ValueOf<Out>::type;
};

// Whether `text` names a record: the declaration writes a record's answer by its name, capitalised.
constexpr bool is_record_name(std::string_view text) {
  if (text.empty() || text.front() < 'A' || text.front() > 'Z') return false;
  for (const char c : text) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

// Whether `text` is how the command surface writes an answer of type T: the argument notation, with an
// optional answer written "… or null" and a record answered by its name (compared with the record's
// kCommandTypeName where it has one; any record name otherwise, since the page reads the record's own type).
// A handler that builds its JSON by hand holds any declaration: what it builds is not known here.
template <typename T>
constexpr bool is_answer_notation(std::string_view text) {
  if constexpr (std::is_same_v<T, Json>) {
    return true;
  } else if constexpr (std::is_void_v<T>) {
    return text == "null";
  } else if constexpr (IsOptional<T>::value) {
    constexpr std::string_view kOrNull = " or null";
    return text.ends_with(kOrNull) &&
           is_answer_notation<typename T::value_type>(text.substr(0, text.size() - kOrNull.size()));
  } else if constexpr (IsVector<T>::value && !std::is_same_v<T, std::vector<std::pair<std::string, std::string>>>) {
    constexpr std::string_view kList = "list of ";
    return text.starts_with(kList) && is_answer_notation<typename T::value_type>(text.substr(kList.size()));
  } else if constexpr (std::is_class_v<T> && !HasCommandTypeName<T>::value && !std::is_same_v<T, Json> &&
                       !std::is_same_v<T, std::string> && !std::is_same_v<T, std::map<std::string, std::string>> &&
                       !std::is_same_v<T, std::vector<std::pair<std::string, std::string>>>) {
    return is_record_name(text);
  } else {
    return is_type_notation<T>(text);
  }
}

// Whether a declared answer is JSON of any shape, which a handler answers as Json: undeclared, or "json"
// itself.
constexpr bool is_json_notation(std::string_view notation) {
  return notation.empty() || notation == "json" || notation == "json or null";
}

// Whether a handler answering T gives what `notation` declares; an undeclared answer (empty) is read by the
// page as unknown JSON and holds any answer.
template <typename T>
constexpr bool answers_as_declared(std::string_view notation) {
  if constexpr (std::is_same_v<T, UncheckedAnswer>) {
    return true;
  } else {
    return notation.empty() || is_answer_notation<T>(notation);
  }
}

// Whether a handler answering T agrees with its command's "answer by hand" mark: JSON built by hand needs the
// mark (unless the declared answer is itself any JSON), a typed answer must not keep it.
enum class AnswerMark { Fits, BuiltByHandUnmarked, TypedButMarked };
template <typename T>
constexpr AnswerMark answer_mark(const CommandSurfaceEntry& entry) {
  if constexpr (std::is_same_v<T, UncheckedAnswer>) {
    return AnswerMark::Fits;
  } else if constexpr (std::is_same_v<T, Json>) {
    return entry.answer_by_hand || is_json_notation(entry.answer) ? AnswerMark::Fits : AnswerMark::BuiltByHandUnmarked;
  } else {
    return entry.answer_by_hand ? AnswerMark::TypedButMarked : AnswerMark::Fits;
  }
}

}  // namespace command_decode

// Declared and never defined: a registration that breaks its declaration calls one of these while it is
// compiled, so the compiler's error names the registration and, by the function's name, what is wrong.
void command_not_declared_in_the_command_list();
void command_declared_not_built_so_flip_its_state_to_built();
void command_declared_built_so_register_it_plainly();
void command_answered_by_the_window_shell_not_the_registry();
void command_arguments_differ_from_its_declaration();
void command_reads_arguments_so_register_it_typed();
void command_answer_differs_from_its_declaration();
void command_answer_built_by_hand_so_answer_the_declared_type();
void command_answer_typed_so_drop_its_answer_by_hand_mark();

// The command a registration is for: its declaration, found by name at compile time. Args is the argument
// struct of a typed registration (void for a handler reading raw JSON, which may only serve a command that
// reads no argument); Answer what its handler answers (void for nothing), compared with the declared
// answer, or UncheckedAnswer where the registration gives no handler.
template <typename Args, typename Answer = command_decode::UncheckedAnswer>
class DeclaredCommand {
 public:
  consteval DeclaredCommand(const char* name) : entry_(&checked(name, false)) {}
  // A declaration made without its handler's answer (a test's own, one not built yet) keeps it unchecked.
  template <typename Other>
    requires(std::is_same_v<Answer, command_decode::UncheckedAnswer> ||
             std::is_same_v<Other, command_decode::UncheckedAnswer>)
  constexpr DeclaredCommand(const DeclaredCommand<Args, Other>& other) : entry_(&other.entry()) {}

  // A command whose handler is written ahead of its wiring: declared not built, registered by its area's
  // function for that area's tests, and by the program only once its declaration says built (which the
  // program's registry check holds it to).
  static consteval DeclaredCommand not_built_yet(const char* name) { return DeclaredCommand(&checked(name, true)); }

  // A declaration of the caller's own, outside the command list: a test's commands. It is not checked, and
  // check_command_surface reports it as not a command of the list.
  static constexpr DeclaredCommand own(const CommandSurfaceEntry& entry) { return DeclaredCommand(&entry); }

  constexpr const CommandSurfaceEntry& entry() const { return *entry_; }
  constexpr std::string_view name() const { return entry_->name; }

 private:
  constexpr explicit DeclaredCommand(const CommandSurfaceEntry* entry) : entry_(entry) {}

  // The list is read by index: with the undefined-behaviour sanitizer GCC 12 does not evaluate a pointer's
  // comparison with null, nor a member read through one, as a constant.
  static consteval const CommandSurfaceEntry& checked(const char* name, bool not_built_yet) {
    const std::size_t at = command_list::index_of(name);
    if (at == command_list::kNotFound) command_not_declared_in_the_command_list();
    const CommandSurfaceEntry& entry = command_list::kSurface[at];
    if (entry.state == CommandState::Window) command_answered_by_the_window_shell_not_the_registry();
    if (entry.state == CommandState::NotBuilt && !not_built_yet) command_declared_not_built_so_flip_its_state_to_built();
    if (entry.state == CommandState::Built && not_built_yet) command_declared_built_so_register_it_plainly();
    if constexpr (std::is_void_v<Args>) {
      if (!entry.arguments.empty()) command_reads_arguments_so_register_it_typed();
    } else {
      if (!command_decode::reads_as_declared<Args>(entry.arguments)) command_arguments_differ_from_its_declaration();
    }
    if (!command_decode::answers_as_declared<Answer>(entry.answer)) command_answer_differs_from_its_declaration();
    switch (command_decode::answer_mark<Answer>(entry)) {
      case command_decode::AnswerMark::Fits: break;
      case command_decode::AnswerMark::BuiltByHandUnmarked: command_answer_built_by_hand_so_answer_the_declared_type(); break;
      case command_decode::AnswerMark::TypedButMarked: command_answer_typed_so_drop_its_answer_by_hand_mark(); break;
    }
    return entry;
  }

  const CommandSurfaceEntry* entry_;
};

class CommandRegistry {
 public:
  using PayloadHandler =
      std::function<CommandResult(std::string_view name, const CommandPayload& payload, std::stop_token stop)>;

  // Registers a handler reading raw JSON and answering JSON it builds itself; registering a name twice is a
  // programming error and keeps the first.
  bool add(DeclaredCommand<void, Json> command, CommandHandler handler);

  // Registers a typed handler: `handler` takes Args and answers std::expected<R, std::string>,
  // std::expected<R, E> of a coded error E (its text() is the answer's error), a plain R or nothing (null).
  // A handler that can take long takes the call's std::stop_token as well, after Args.
  template <typename Args, typename F>
  bool add_typed(DeclaredCommand<std::type_identity_t<Args>, typename command_decode::AnswerOf<F, Args>::type> command,
                 F handler) {
    std::string name(command.name());
    if (handlers_.contains(name)) return add_payload(std::move(name), nullptr);
    return add_payload(std::move(name), [handler = std::move(handler)](std::string_view command,
                                                                      const CommandPayload& payload,
                                                                      std::stop_token stop) -> CommandResult {
      auto args = command_decode::decode_args<Args>(command, payload);
      if (!args) return std::unexpected(std::move(args.error()));
      using Out = command_decode::HandlerOut<F, Args>;
      if constexpr (std::is_void_v<Out>) {
        command_decode::call_handler(handler, std::move(*args), std::move(stop));
        return Json(nullptr);
      } else if constexpr (command_decode::IsExpected<Out>::value) {
        auto out = command_decode::call_handler(handler, std::move(*args), std::move(stop));
        if (!out) return std::unexpected(command_decode::error_text(std::move(out.error())));
        if constexpr (std::is_void_v<typename Out::value_type>) {
          return Json(nullptr);
        } else {
          return command_decode::encode(std::move(*out));
        }
      } else {
        return command_decode::encode(command_decode::call_handler(handler, std::move(*args), std::move(stop)));
      }
    });
  }

  bool contains(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }
  std::vector<std::string> names() const;

  // Runs a command on the calling thread. Unknown names and handlers that throw answer an error instead of
  // failing the caller. A handler that takes the stop token is handed `stop`.
  [[nodiscard]] CommandResult invoke(const std::string& name, const Json& args, std::stop_token stop = {}) const;
  CommandResult invoke(std::string_view name, const CommandPayload& payload, std::stop_token stop = {}) const;

 private:
  bool add_payload(std::string name, PayloadHandler handler);

  std::map<std::string, PayloadHandler, std::less<>> handlers_;
};

// Hands a task to the user-interface thread (the window's main loop; a queue in tests).
using UiPoster = std::function<void(std::function<void()>)>;
// Receives a call's one answer, on the user-interface thread.
using CommandReply = std::function<void(CommandResult)>;

// Long enough for a command that waits for a whole agent run; a command that takes longer is answered
// with an error, and its handler is stopped (one that takes the stop token ends at its next check).
inline constexpr std::chrono::milliseconds kCommandAnswerBound = std::chrono::hours(2);

std::string command_timed_out_text(std::string_view command, std::chrono::milliseconds bound);

// Runs commands off the user-interface thread: each call's handler runs on the blocking pool, and its answer
// is posted back through the poster. The registry is fixed once the dispatcher holds it. Each call has a
// stop token of its own, stopped when its bound passes, when its coroutine is cancelled, and when
// `closing` (the program's shutdown switch) is raised, so a long handler does not hold the exit.
class CommandDispatcher {
 public:
  CommandDispatcher(std::shared_ptr<const CommandRegistry> registry, Runtime& runtime, BlockingPool& pool,
                    UiPoster post_to_ui, std::chrono::milliseconds bound = kCommandAnswerBound,
                    CancelFlag closing = CancelFlag());

  // Starts the call and returns at once. False for an unknown name, with `reply` released unanswered (the
  // shell answers command_not_found_text). Otherwise `reply` is called exactly once on the UI thread: with
  // the handler's answer, with an error when the handler threw, or with the time-out text when the bound
  // passed first. While the runtime is not running the call is answered with an error at once.
  bool invoke_async(std::string name, CommandPayload payload, CommandReply reply) const;

  // Runs `work` on the blocking pool and hands the task it returns to the UI thread: the way to do work a
  // call needs before it can be dispatched (reading its message) without holding the window. False, with
  // nothing run, when the pool refuses the work.
  bool run_off_ui(std::function<std::function<void()>()> work) const;

 private:
  std::shared_ptr<const CommandRegistry> registry_;
  Runtime& runtime_;
  BlockingPool& pool_;
  UiPoster post_to_ui_;
  std::chrono::milliseconds bound_;
  CancelFlag closing_;
};

}  // namespace velkor
