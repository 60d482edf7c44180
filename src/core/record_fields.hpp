#pragma once
// One description per record: its JSON keys in order, the member each names and how its value is written
// (a codec), whether a reader may find it missing, and when the writer leaves it out. From a description
// come the record's JSON writing, its page types (TypeScript, or the declaration notation of command
// arguments and events) and, where the record is read (the workflow readers), its reading. A codec is a
// type with V (the member's type), write(const V&) and, as its users need, ts(side), notation() and
// read(reader, V&); an optional's codec also names its Inner.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "utils/json.hpp"

namespace velkor::records {

// Which side of the page boundary a TypeScript type describes: what the readers accept, or what the
// writer gives.
enum class TsSide { In, Out };

// Need: a map must hold the key and the array form must reach it. Default: either may leave it out (the
// member keeps its default). Option: a map may leave it out (absent), the array form must still reach it.
enum class Presence { Need, Default, Option };
// Always: written whatever it holds (an absent optional as null). IfSet: an absent optional is left out.
// IfNotEmpty: an empty list or map is left out. IfNotZero: a number that is zero is left out. IfNotDefault:
// a number, flag, choice or text equal to the one a default-made record holds is left out.
enum class Put { Always, IfSet, IfNotEmpty, IfNotZero, IfNotDefault };

template <typename T, typename C>
struct Field {
  using Owner = T;
  using Codec = C;
  std::string_view key;
  typename C::V T::*member;
  Presence presence = Presence::Need;
  Put put = Put::Always;
  bool (*keep)(const T&) = nullptr;  // when set, written only where it holds
};

template <typename C, typename T>
constexpr Field<T, C> field(std::string_view key, typename C::V T::*member, Presence presence = Presence::Need,
                            Put put = Put::Always, std::type_identity_t<bool (*)(const T&)> keep = nullptr) {
  return {key, member, presence, put, keep};
}

// The fields of a record, each in its own base: a fold reaches each field without the chain of calls
// std::get makes through a tuple (that chain is compiled for every field of every record).
template <std::size_t I, typename F>
struct Leaf {
  F value;
};

template <typename Seq, typename... F>
struct FieldList;

template <std::size_t... I, typename... F>
struct FieldList<std::index_sequence<I...>, F...> : Leaf<I, F>... {
  static constexpr std::size_t size = sizeof...(F);

  template <typename Fn>
  constexpr void each(Fn&& fn) const {
    (fn(static_cast<const Leaf<I, F>&>(*this).value), ...);
  }
  // Calls `fn` with the field at `index`, if there is one.
  template <typename Fn>
  void at(std::size_t index, Fn&& fn) const {
    (void)((index == I && (fn(static_cast<const Leaf<I, F>&>(*this).value), true)) || ...);
  }
  // `make` of every field, at compile time where the list is a constant.
  template <typename Out, typename Make>
  constexpr std::array<Out, size> map(Make make) const {
    return {make(static_cast<const Leaf<I, F>&>(*this).value)...};
  }
  // `make` called with all the fields at once.
  template <typename Make>
  constexpr auto apply(Make make) const {
    return make(static_cast<const Leaf<I, F>&>(*this).value...);
  }
  constexpr std::array<std::string_view, size> keys() const {
    return {static_cast<const Leaf<I, F>&>(*this).value.key...};
  }
};

template <typename T, typename... F>
struct Rec {
  using Type = T;
  std::string_view name;       // the page's name: `name` as written, `name` + "Input" as read
  std::string_view expecting;  // how a reader's messages name it ("struct Step"); empty where nothing reads it
  FieldList<std::index_sequence_for<F...>, F...> fields;
  bool allow_seq = true;  // whether a reader takes the array of its field values too
};

template <typename T, typename... C>
constexpr Rec<T, Field<T, C>...> record(std::string_view name, std::string_view expecting, Field<T, C>... fields) {
  return {name, expecting, {{fields}...}};
}

// A field of a base record as the same field of a record derived from it.
template <typename Derived, typename T, typename C>
constexpr Field<Derived, C> as_derived(const Field<T, C>& f) {
  if (f.keep != nullptr) throw "a field with a keep rule cannot pass to a derived record";
  return {f.key, static_cast<typename C::V Derived::*>(f.member), f.presence, f.put, nullptr};
}

// The record of Derived made of `lead`, then every field of `base` (a record of a base of Derived): a record
// that shows a stored one with more beside it says the stored fields once.
template <typename Derived, typename T, typename... F, typename... Lead>
constexpr auto extend(std::string_view name, std::string_view expecting, const Rec<T, F...>& base,
                      Field<Derived, Lead>... lead) {
  return base.fields.apply(
      [&](const auto&... f) { return record<Derived>(name, expecting, lead..., as_derived<Derived>(f)...); });
}

template <typename C>
concept OptionalCodec = requires { typename C::Inner; };

// Calls `fn` with the field of D whose member is `member` (the one field naming it, by construction).
template <const auto& D, typename T, typename V, typename Fn>
void with_field(V T::*member, Fn&& fn) {
  D.fields.each([&](const auto& f) {
    if constexpr (std::is_same_v<std::decay_t<decltype(f.member)>, V T::*>) {
      if (f.member == member) fn(f);
    }
  });
}

// Whether the writer leaves `f` of `s` out by its rule (an absent optional counts as left out here:
// writers without a null leave it out whatever the rule).
template <typename T, typename C>
bool left_out(const Field<T, C>& f, const T& s) {
  const auto& v = s.*(f.member);
  if (f.keep && !f.keep(s)) return true;
  if constexpr (requires { v.empty(); }) {
    if (f.put == Put::IfNotEmpty && v.empty()) return true;
  }
  if constexpr (std::is_arithmetic_v<typename C::V>) {
    if (f.put == Put::IfNotZero && v == 0) return true;
  }
  // Scalars only: a vector's == is declared for any item type and fails only when compiled.
  using V = typename C::V;
  if constexpr (std::is_default_constructible_v<T> &&
                (std::is_arithmetic_v<V> || std::is_enum_v<V> || std::is_same_v<V, std::string>)) {
    if (f.put == Put::IfNotDefault && v == T{}.*(f.member)) return true;
  }
  return false;
}

// Copies every field of record To whose key and member type a field of record From has too: the values
// two records share pass on without a line per key.
template <const auto& From, const auto& To>
void copy_shared_fields(const typename std::decay_t<decltype(From)>::Type& from,
                        typename std::decay_t<decltype(To)>::Type& to) {
  To.fields.each([&](const auto& t) {
    From.fields.each([&](const auto& f) {
      if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Codec::V,
                                   typename std::decay_t<decltype(t)>::Codec::V>) {
        if (f.key == t.key) to.*(t.member) = from.*(f.member);
      }
    });
  });
}

template <typename T, typename C>
void put_field(Json& j, const Field<T, C>& f, const T& s) {
  const auto& v = s.*(f.member);
  if (left_out(f, s)) return;
  if constexpr (OptionalCodec<C>) {
    if (f.put == Put::IfSet) {
      if (v) j[std::string(f.key)] = C::Inner::write(*v);
      return;
    }
  }
  j[std::string(f.key)] = C::write(v);
}

// Adds the record's fields to `j` in order.
template <const auto& D>
void put_fields(Json& j, const typename std::decay_t<decltype(D)>::Type& s) {
  D.fields.each([&](const auto& f) { put_field(j, f, s); });
}

template <const auto& D>
Json write_record(const typename std::decay_t<decltype(D)>::Type& s) {
  Json j = Json::object();
  put_fields<D>(j, s);
  return j;
}

template <typename T, typename C>
std::string ts_field(const Field<T, C>& f, TsSide side) {
  const bool optional = side == TsSide::In ? f.presence != Presence::Need : f.put != Put::Always || f.keep;
  std::string type = C::ts(side);
  if constexpr (OptionalCodec<C>) {
    if (side == TsSide::Out && f.put == Put::IfSet) type = C::Inner::ts(side);
  }
  return std::string(f.key) + (optional ? "?: " : ": ") + type;
}

// `{ key: type; ... }` as the readers take the record (In) or as the writer gives it (Out).
template <const auto& D>
std::string ts_fields(TsSide side) {
  std::string out;
  D.fields.each([&](const auto& f) { out += (out.empty() ? "" : "; ") + ts_field(f, side); });
  return "{ " + out + " }";
}

template <const auto& D>
std::string ts_name(TsSide side) {
  return std::string(D.name) + (side == TsSide::In ? "Input" : "");
}

// The page's interfaces of records D...: `X` as the writer gives it and `XInput` as the readers take it
// (with `inputs_only_where_read`, only for a record something reads, which names what it expects).
template <const auto&... D>
struct TsInterfaces {
  static constexpr std::array<std::string_view, sizeof...(D)> names = {D.name...};

  static bool has(std::string_view name) {
    for (const auto n : names)
      if (n == name) return true;
    return false;
  }

  static std::string text(bool inputs_only_where_read) {
    std::string out;
    (
        [&] {
          out += "export interface " + ts_name<D>(TsSide::Out) + " " + ts_fields<D>(TsSide::Out) + "\n";
          if (inputs_only_where_read && D.expecting.empty()) return;
          out += "export interface " + ts_name<D>(TsSide::In) + " " + ts_fields<D>(TsSide::In) + "\n";
        }(),
        ...);
    return out;
  }
};

// "key: type, [key: type]": the fields in the notation of command arguments and event declarations, where
// a bracketed key may be left out.
template <typename T, typename C>
std::string notation_field(const Field<T, C>& f) {
  if constexpr (OptionalCodec<C>) {
    if (f.put == Put::IfSet) return "[" + std::string(f.key) + ": " + C::Inner::notation() + "]";
  }
  if (f.put != Put::Always || f.keep) return "[" + std::string(f.key) + ": " + C::notation() + "]";
  return std::string(f.key) + ": " + C::notation();
}

template <const auto& D>
std::string notation_fields() {
  std::string out;
  D.fields.each([&](const auto& f) { out += (out.empty() ? "" : ", ") + notation_field(f); });
  return out;
}

}  // namespace velkor::records
