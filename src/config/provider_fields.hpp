#pragma once
// The descriptions of the provider rows the models page lists (config/provider_listing.hpp): written and
// typed for the pages from here. Include from .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "config/provider_listing.hpp"

namespace velkor::config::provider_fields {

using namespace json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kOauthSummaryRec = record<ProviderOauthSummary>(
    "ProviderOauthSummary", "", field<Flag>("configured", &ProviderOauthSummary::configured),
    field<Flag>("logged_in", &ProviderOauthSummary::logged_in),
    field<Flag>("needs_login", &ProviderOauthSummary::needs_login),
    field<Opt<I64>>("expires_at", &ProviderOauthSummary::expires_at),
    field<Text>("scopes", &ProviderOauthSummary::scopes),
    field<Text>("authorize_url", &ProviderOauthSummary::authorize_url),
    field<Text>("token_url", &ProviderOauthSummary::token_url),
    field<Text>("client_id", &ProviderOauthSummary::client_id),
    field<Opt<U16>>("redirect_port", &ProviderOauthSummary::redirect_port),
    field<Flag>("use_pkce", &ProviderOauthSummary::use_pkce));

inline constexpr auto kListingRec = record<ProviderListing>(
    "ProviderInfo", "", field<Text>("id", &ProviderListing::id), field<Text>("name", &ProviderListing::name),
    field<Text>("provider_type", &ProviderListing::provider_type), field<Text>("base_url", &ProviderListing::base_url),
    field<Text>("default_model", &ProviderListing::default_model),
    field<Text>("auth_header", &ProviderListing::auth_header),
    field<Text>("auth_prefix", &ProviderListing::auth_prefix),
    field<Text>("display_name", &ProviderListing::display_name),
    field<TextMap>("extra_headers", &ProviderListing::extra_headers),
    field<Opt<Record<kOauthSummaryRec>>>("oauth", &ProviderListing::oauth));

}  // namespace velkor::config::provider_fields
