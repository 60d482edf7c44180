#pragma once
// The descriptions of the OAuth sign-in records the sign-in commands answer (config/oauth_status.hpp):
// written and typed for the pages from here. Include from .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "config/oauth_status.hpp"

namespace velkor::config::oauth_fields {

using namespace json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kStatusRec = record<OauthStatus>(
    "OauthStatus", "", field<Flag>("configured", &OauthStatus::configured),
    field<Flag>("logged_in", &OauthStatus::logged_in), field<Opt<I64>>("expires_at", &OauthStatus::expires_at),
    field<Flag>("needs_login", &OauthStatus::needs_login));

inline constexpr auto kStartRec = record<OauthStart>("OauthStart", "",
                                                     field<Text>("authorize_url", &OauthStart::authorize_url),
                                                     field<U16>("port", &OauthStart::port));

}  // namespace velkor::config::oauth_fields
