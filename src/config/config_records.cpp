// Readers of the configuration records over the raw tree, from their descriptions (config/model_fields.hpp),
// and of the root table, whose `model` key has an older name.

#include <array>

#include "config/config_tree.hpp"
#include "config/toml_records.hpp"

namespace velkor::config {

// Any value other than Manual gives "auto". Both the id table and the matcher of read_model_source
// take their text from here, so the two cannot spell an id differently.
std::string_view model_source_id(ModelSource s) { return s == ModelSource::Manual ? "manual" : "auto"; }

}  // namespace velkor::config

namespace velkor::config::toml_records {

namespace {

// Built on the first call, in kAll order, and shared from then on. The array keeps views, not
// copies, so the text id() returns must outlive the call that fetched it.
const std::array<std::string_view, TransportKind::kAll.size()>& transport_ids() {
  static const auto ids = [] {
    std::array<std::string_view, TransportKind::kAll.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = TransportKind(TransportKind::kAll[i]).id();
    return out;
  }();
  return ids;
}

const std::array<std::string_view, ProviderKind::kAll.size()>& provider_ids() {
  static const auto ids = [] {
    std::array<std::string_view, ProviderKind::kAll.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = ProviderKind(ProviderKind::kAll[i]).id();
    return out;
  }();
  return ids;
}

// A namespace-level table, unlike the two function-local ones above: it may be filled only when
// this unit's statics are initialised, so read_model_source must not be called from another unit's
// static initialiser.
const std::array<std::string_view, 2> kModelSourceIds = {model_source_id(ModelSource::Auto),
                                                          model_source_id(ModelSource::Manual)};

}  // namespace

// Matches by comparing the text with each kind's id() byte for byte. The id table walks the same
// kAll, so a kind added there is both listed and accepted.
Read<TransportKind> read_transport(const toml::node& node, std::string_view path) {
  return toml_fields::read_variant<TransportKind>(node, path, transport_ids(),
                                                  [](std::string_view text) -> std::optional<TransportKind> {
                                                    for (const auto kind : TransportKind::kAll) {
                                                      if (TransportKind(kind).id() == text) return TransportKind(kind);
                                                    }
                                                    return std::nullopt;
                                                  });
}

// Here from_id decides which texts match, while the ids handed over come from kAll; a new kind has
// to be known to both.
Read<ProviderKind> read_provider_kind(const toml::node& node, std::string_view path) {
  return toml_fields::read_variant<ProviderKind>(node, path, provider_ids(),
                                                 [](std::string_view text) { return ProviderKind::from_id(text); });
}

Read<ModelSource> read_model_source(const toml::node& node, std::string_view path) {
  return toml_fields::read_variant<ModelSource>(node, path, kModelSourceIds,
                                                [](std::string_view text) -> std::optional<ModelSource> {
                                                  // The sources are listed by hand. A new one must be
                                                  // added here, to kModelSourceIds and to
                                                  // model_source_id; left out of the last, its id
                                                  // would be "auto" and would read back as Auto, which
                                                  // is tried first.
                                                  for (const auto s : {ModelSource::Auto, ModelSource::Manual}) {
                                                    if (model_source_id(s) == text) return s;
                                                  }
                                                  return std::nullopt;
                                                });
}

}  // namespace velkor::config::toml_records

namespace velkor::config::records {

using namespace toml_fields;
using namespace model_fields;

namespace {

// One description, kDecisionServiceRec, serves both section types, so each Section needs the
// fields it names. The caller passes the record's name because the shared description fits two
// types. On an error the partly filled section is dropped.
template <typename Section>
Read<Section> read_decision_section(const toml::node& node, std::string path, std::string_view record) {
  Section s;
  if (auto done = toml_records::read_into<kDecisionServiceRec>(node, std::move(path), record, s); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return s;
}

}  // namespace

Read<ProviderOAuth> read_provider_oauth(const toml::node& node, std::string path) {
  return toml_records::read<kProviderOAuthRec>(node, path);
}

Read<ResponseOptions> read_response_options(const toml::node& node, std::string path) {
  return toml_records::read<kResponseOptionsRec>(node, path);
}

Read<ModelEntry> read_model_entry(const toml::node& node, std::string path) {
  return toml_records::read<kModelEntryRec>(node, path);
}

// read_registry does not come through here: its list codec applies kProviderConfigRec itself. A
// rule meant for every provider belongs in that description, not in this function.
Read<ProviderConfig> read_provider_config(const toml::node& node, std::string path) {
  return toml_records::read<kProviderConfigRec>(node, path);
}

Read<DravikConfig> read_dravik(const toml::node& node, std::string path) {
  return read_decision_section<DravikConfig>(node, std::move(path), "DravikConfig");
}

Read<SovelConfig> read_sovel(const toml::node& node, std::string path) {
  return read_decision_section<SovelConfig>(node, std::move(path), "SovelConfig");
}

Read<Capabilities> read_capabilities(const toml::node& node, std::string path) {
  return toml_records::read<kCapabilityTableRec>(node, path);
}

// Reads the keys in a fixed order and returns at the first error, so a file with several faults
// reports one at a time and no partial registry gets out. An absent key leaves the member as
// ModelRegistry's default.
Read<ModelRegistry> read_registry(const toml::table& root) {
  ModelRegistry r;
  const toml::node* model = root.get("model");
  const toml::node* default_model = root.get("default_model");
  // Both spellings together are refused even when their values agree: `model = "a"` beside
  // `default_model = "a"` is an error, located at the older key.
  if (model != nullptr && default_model != nullptr) {
    return std::unexpected("duplicate field `model`" + locate(*default_model, "default_model"));
  }
  // The path given to read_string is the spelling found in the file, so an error can point to the
  // key the user wrote. With only `default_model = "a"`, r.model becomes "a".
  if (const toml::node* given = model != nullptr ? model : default_model) {
    auto text = read_string(*given, model != nullptr ? "model" : "default_model");
    if (!text) return std::unexpected(std::move(text.error()));
    r.model = std::move(*text);
  }
  if (const toml::node* providers = root.get("providers")) {
    // An error from the list refuses the whole registry; it does not go on with an empty provider
    // list.
    auto list = toml_records::Codec<json_fields::List<json_fields::Record<kProviderConfigRec>>>::read(*providers, "providers");
    if (!list) return std::unexpected(std::move(list.error()));
    r.providers = std::move(*list);
  }
  if (const toml::node* caps = root.get("capabilities")) {
    auto c = read_capabilities(*caps, "capabilities");
    if (!c) return std::unexpected(std::move(c.error()));
    r.capabilities = std::move(*c);
  }
  if (const toml::node* dravik = root.get("dravik")) {
    auto d = read_dravik(*dravik, "dravik");
    if (!d) return std::unexpected(std::move(d.error()));
    r.dravik = std::move(*d);
  }
  if (const toml::node* sovel = root.get("sovel")) {
    auto s = read_sovel(*sovel, "sovel");
    if (!s) return std::unexpected(std::move(s.error()));
    r.sovel = std::move(*s);
  }
  return r;
}

}  // namespace velkor::config::records
