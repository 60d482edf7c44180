/*
 * Pairs JSON keys with struct members in four compile-time record tables, each field giving its
 * value kind and, where needed, when it may be absent and when it is written. The tables hold no
 * data of their own: plugin_runs.cpp passes two of them to write_record as template arguments to
 * turn a struct into JSON. The key strings are what readers of the JSON see, so renaming a member
 * is harmless to them while changing a key is not.
 */
#pragma once
// The descriptions of what the plugin-app commands answer: an installed package's manifest, the list of
// installed apps, the workflows a plugin may run and a run's outcome. Written and typed for the pages from
// here. Include from .cpp files (and the page type generator).

#include <optional>
#include <string>

#include "core/json_fields.hpp"
#include "plugins/manage.hpp"
#include "plugins/manifest.hpp"
#include "plugins/plugin_runs.hpp"

namespace velkor::plugins {

namespace plugin_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// Optional texts are written only if set. The sidecar field is optional too but does not carry
// that mark, so the two kinds should not be merged without checking the output. Note minHost
// against the member min_host.
inline constexpr auto kManifestRec = record<PluginManifest>(
    "PluginManifest", "", field<Text>("id", &PluginManifest::id), field<Text>("name", &PluginManifest::name),
    field<Text>("version", &PluginManifest::version), field<Text>("entry", &PluginManifest::entry),
    field<Opt<Text>>("icon", &PluginManifest::icon, Presence::Option, Put::IfSet),
    field<Opt<Text>>("description", &PluginManifest::description, Presence::Option, Put::IfSet),
    field<Opt<Text>>("author", &PluginManifest::author, Presence::Option, Put::IfSet),
    field<Opt<Text>>("homepage", &PluginManifest::homepage, Presence::Option, Put::IfSet),
    field<Opt<Text>>("category", &PluginManifest::category, Presence::Option, Put::IfSet),
    field<Flag>("sample", &PluginManifest::sample, Presence::Default, Put::Always,
                [](const PluginManifest& m) { return m.sample; }),
    field<Opt<Text>>("minHost", &PluginManifest::min_host, Presence::Option, Put::IfSet),
    field<List<Text>>("permissions", &PluginManifest::permissions),
    field<Opt<AnyJson>>("sidecar", &PluginManifest::sidecar));

// Shares most keys with the manifest record and adds the state of the installation, enabled and
// installedAt. Here sample is a plain flag without the default handling it has in the manifest.
inline constexpr auto kSummaryRec = record<PluginAppSummary>(
    "PluginAppSummary", "", field<Text>("id", &PluginAppSummary::id), field<Text>("name", &PluginAppSummary::name),
    field<Text>("version", &PluginAppSummary::version),
    field<Opt<Text>>("description", &PluginAppSummary::description, Presence::Option, Put::IfSet),
    field<Opt<Text>>("icon", &PluginAppSummary::icon, Presence::Option, Put::IfSet),
    field<Opt<Text>>("category", &PluginAppSummary::category, Presence::Option, Put::IfSet),
    field<Opt<Text>>("author", &PluginAppSummary::author, Presence::Option, Put::IfSet),
    field<Opt<Text>>("homepage", &PluginAppSummary::homepage, Presence::Option, Put::IfSet),
    field<Flag>("sample", &PluginAppSummary::sample), field<List<Text>>("permissions", &PluginAppSummary::permissions),
    field<Flag>("enabled", &PluginAppSummary::enabled), field<Text>("installedAt", &PluginAppSummary::installed_at));

// The status is text here; plugin_workflow_list converts the store's value with workflow::to_text
// before filling it in.
inline constexpr auto kWorkflowSummaryRec = record<PluginWorkflowSummary>(
    "PluginWorkflowSummary", "", field<Text>("id", &PluginWorkflowSummary::id),
    field<Text>("name", &PluginWorkflowSummary::name), field<Text>("status", &PluginWorkflowSummary::status),
    field<U64>("stepCount", &PluginWorkflowSummary::step_count));

// The error is left out unless set, so a completed run is written with its status alone.
inline constexpr auto kRunOutcomeRec = record<PluginWorkflowRunOutcome>(
    "PluginWorkflowRunOutcome", "", field<Text>("status", &PluginWorkflowRunOutcome::status),
    field<Opt<Text>>("error", &PluginWorkflowRunOutcome::error, Presence::Option, Put::IfSet));

}  // namespace plugin_fields
}  // namespace velkor::plugins
