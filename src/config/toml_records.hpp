#pragma once
// The records of the model configuration file read, checked and written as TOML from their descriptions
// (config/model_fields.hpp): each codec of a row has its TOML reader (the checks of toml_fields.hpp, with
// their messages) and its TOML value; the record's keys, their order for the inline-array form, the keys
// the file must hold and the rules of what the writer leaves out are the description's.
//
// Include only from .cpp files: it pulls in toml++.

#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/model_fields.hpp"
#include "config/toml_fields.hpp"

namespace velkor::config::toml_records {

using toml_fields::Read;
namespace jf = ::velkor::json_fields;

Read<TransportKind> read_transport(const toml::node& node, std::string_view path);
Read<ProviderKind> read_provider_kind(const toml::node& node, std::string_view path);
Read<ModelSource> read_model_source(const toml::node& node, std::string_view path);

// A codec's TOML side: read(node, path) answers the value or the reader's message, make(value) the value
// as it is stored.
template <typename C>
struct Codec;

template <const auto& D>
Read<typename std::decay_t<decltype(D)>::Type> read(const toml::node& node, std::string_view path);
template <const auto& D>
toml::table to_toml(const typename std::decay_t<decltype(D)>::Type& value);

template <>
struct Codec<jf::Text> {
  static Read<std::string> read(const toml::node& n, std::string_view p) { return toml_fields::read_string(n, p); }
  static std::string make(const std::string& v) { return v; }
};
template <>
struct Codec<jf::Flag> {
  static Read<bool> read(const toml::node& n, std::string_view p) { return toml_fields::read_bool(n, p); }
  static bool make(bool v) { return v; }
};
// TOML integers are signed 64-bit: a larger count is stored as the largest one.
template <>
struct Codec<jf::U64> {
  static Read<std::uint64_t> read(const toml::node& n, std::string_view p) { return toml_fields::read_u64(n, p); }
  static std::int64_t make(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  }
};
template <>
struct Codec<jf::U32> {
  static Read<std::uint32_t> read(const toml::node& n, std::string_view p) { return toml_fields::read_u32(n, p); }
  static std::int64_t make(std::uint32_t v) { return v; }
};
template <>
struct Codec<jf::U16> {
  static Read<std::uint16_t> read(const toml::node& n, std::string_view p) { return toml_fields::read_u16(n, p); }
  static std::int64_t make(std::uint16_t v) { return v; }
};
template <>
struct Codec<jf::I64> {
  static Read<std::int64_t> read(const toml::node& n, std::string_view p) { return toml_fields::read_i64(n, p); }
  static std::int64_t make(std::int64_t v) { return v; }
};
template <>
struct Codec<jf::F64> {
  static Read<double> read(const toml::node& n, std::string_view p) { return toml_fields::read_f64(n, p); }
  static double make(double v) { return v; }
};
template <>
struct Codec<jf::TextMap> {
  static Read<std::map<std::string, std::string>> read(const toml::node& n, std::string_view p) {
    return toml_fields::read_string_map(n, p);
  }
  static toml::table make(const std::map<std::string, std::string>& v) {
    toml::table t;
    for (const auto& [name, value] : v) t.insert_or_assign(name, value);
    return t;
  }
};
template <>
struct Codec<model_fields::Transport> {
  static Read<TransportKind> read(const toml::node& n, std::string_view p) { return read_transport(n, p); }
  static std::string make(TransportKind v) { return std::string(v.id()); }
};
template <>
struct Codec<model_fields::ProviderType> {
  static Read<ProviderKind> read(const toml::node& n, std::string_view p) { return read_provider_kind(n, p); }
  static std::string make(ProviderKind v) { return std::string(v.id()); }
};
template <>
struct Codec<model_fields::Source> {
  static Read<ModelSource> read(const toml::node& n, std::string_view p) { return read_model_source(n, p); }
  static std::string make(ModelSource v) { return std::string(model_source_id(v)); }
};
// Stored only when set: TOML has no null.
template <typename C>
struct Codec<jf::Opt<C>> : Codec<C> {};
template <typename C>
struct Codec<jf::List<C>> {
  static Read<std::vector<typename C::V>> read(const toml::node& n, std::string_view p) {
    const auto* arr = n.as_array();
    if (arr == nullptr) return toml_fields::invalid_type(n, "a sequence", p);
    std::vector<typename C::V> out;
    out.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
      auto item = Codec<C>::read(*arr->get(i), toml_fields::join_index(p, i));
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
  static toml::array make(const std::vector<typename C::V>& v) {
    toml::array out;
    for (const auto& item : v) out.push_back(Codec<C>::make(item));
    return out;
  }
};
template <>
struct Codec<jf::List<jf::Text>> {
  static Read<std::vector<std::string>> read(const toml::node& n, std::string_view p) {
    return toml_fields::read_string_list(n, p);
  }
  static toml::array make(const std::vector<std::string>& v) {
    toml::array out;
    for (const auto& item : v) out.push_back(item);
    return out;
  }
};
template <const auto& D>
struct Codec<jf::Record<D>> {
  static Read<typename std::decay_t<decltype(D)>::Type> read(const toml::node& n, std::string_view p) {
    return toml_records::read<D>(n, p);
  }
  static toml::table make(const typename std::decay_t<decltype(D)>::Type& v) { return to_toml<D>(v); }
};

// Reads the record D at `path` into `out` (which holds the defaults), naming it `name` in the messages:
// every key of a row is read when present (the first value of the wrong kind or range fails the read),
// then the first required key that is absent fails it. Keys no row names are skipped.
template <const auto& D, typename T>
toml_fields::Done read_into(const toml::node& node, std::string path, std::string_view name, T& out) {
  static constexpr auto kKeys = D.fields.keys();
  auto fields = toml_fields::RecordFields::open(node, kKeys, name, std::move(path));
  if (!fields) return std::unexpected(std::move(fields.error()));
  D.fields.each([&](const auto& f) {
    using C = typename std::decay_t<decltype(f)>::Codec;
    fields->field(f.key, out.*(f.member), Codec<C>::read);
  });
  D.fields.each([&](const auto& f) {
    if (f.presence == ::velkor::records::Presence::Need) fields->require({f.key});
  });
  return fields->done();
}

template <const auto& D>
Read<typename std::decay_t<decltype(D)>::Type> read(const toml::node& node, std::string_view path) {
  typename std::decay_t<decltype(D)>::Type out{};
  if (auto done = read_into<D>(node, std::string(path), D.name, out); !done) return std::unexpected(done.error());
  return out;
}

// Puts the field `f` of `s` into `t` by its rule; an absent optional is left out.
template <typename T, typename C>
void put_field(toml::table& t, const ::velkor::records::Field<T, C>& f, const T& s) {
  if (::velkor::records::left_out(f, s)) return;
  const auto& v = s.*(f.member);
  if constexpr (::velkor::records::OptionalCodec<C>) {
    if (v) t.insert_or_assign(f.key, Codec<C>::make(*v));
  } else {
    t.insert_or_assign(f.key, Codec<C>::make(v));
  }
}

template <const auto& D>
toml::table to_toml(const typename std::decay_t<decltype(D)>::Type& value) {
  toml::table t;
  D.fields.each([&](const auto& f) { put_field(t, f, value); });
  return t;
}

// The key the row of `member` has in record D.
template <const auto& D, typename T, typename V>
constexpr std::string_view key_of(V T::*member) {
  std::string_view key;
  D.fields.each([&](const auto& f) {
    if constexpr (std::is_same_v<std::decay_t<decltype(f.member)>, V T::*>) {
      if (f.member == member) key = f.key;
    }
  });
  return key;
}

// Stores `value` under the key of `member`'s row in the table of one record D, in its stored form;
// false when the key already held exactly that value (of the same type). An edit of one key says the
// member it changes, never the key's text.
template <const auto& D, typename T, typename V, typename U>
bool set(toml::table& t, V T::*member, U&& given) {
  const V value(std::forward<U>(given));
  // Decided on the member's own type, known here, so the branch a plain member cannot take is left out
  // before the field's lambda is looked at (clang checks what does not depend on the field at once).
  constexpr bool kMaybe = requires(const V& v) {
    v.has_value();
    *v;
  };
  bool changed = false;
  ::velkor::records::with_field<D>(member, [&](const auto& f) {
    using C = typename std::decay_t<decltype(f)>::Codec;
    toml::table made;
    if constexpr (kMaybe) {
      if constexpr (::velkor::records::OptionalCodec<C>) {
        if (!value) return;
        made.insert(f.key, Codec<C>::make(*value));
      } else {
        made.insert(f.key, Codec<C>::make(value));
      }
    } else {
      made.insert(f.key, Codec<C>::make(value));
    }
    const toml::node* held = t.get(f.key);
    if (held != nullptr) {
      toml::table old;
      held->visit([&](const auto& v) { old.insert(f.key, v); });
      if (old == made) return;
    }
    made.get(f.key)->visit([&](const auto& v) { t.insert_or_assign(f.key, v); });
    changed = true;
  });
  return changed;
}

// The description of each record of the file, by its type.
template <typename T>
struct Described;
template <>
struct Described<ModelEntry> {
  static constexpr const auto& rec = model_fields::kModelEntryRec;
};
template <>
struct Described<ProviderConfig> {
  static constexpr const auto& rec = model_fields::kProviderConfigRec;
};
template <>
struct Described<ResponseOptions> {
  static constexpr const auto& rec = model_fields::kResponseOptionsRec;
};
template <>
struct Described<ProviderOAuth> {
  static constexpr const auto& rec = model_fields::kProviderOAuthRec;
};
template <>
struct Described<DecisionServiceConfig> {
  static constexpr const auto& rec = model_fields::kDecisionServiceRec;
};
template <>
struct Described<Capabilities> {
  static constexpr const auto& rec = model_fields::kCapabilityTableRec;
};

template <typename M>
struct MemberOf;
template <typename T, typename V>
struct MemberOf<V T::*> {
  using Owner = T;
};

// The key of member M in its record's description: `key<&ModelEntry::default_effort>()`. A member with no
// row does not compile.
template <auto M>
constexpr std::string_view key() {
  constexpr std::string_view found = key_of<Described<typename MemberOf<decltype(M)>::Owner>::rec>(M);
  static_assert(!found.empty(), "the member has no row in its record's description");
  return found;
}

// set for member M of the record it belongs to: `set<&ModelEntry::default_effort>(entry, "high")`.
template <auto M, typename U>
bool set(toml::table& t, U&& value) {
  static_assert(!key<M>().empty());
  return set<Described<typename MemberOf<decltype(M)>::Owner>::rec>(t, M, std::forward<U>(value));
}

}  // namespace velkor::config::toml_records
