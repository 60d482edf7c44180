#pragma once
// The description of the phone server's status as its commands answer it (mobile/lifecycle.hpp): written
// and typed for the pages from here. Include from .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "mobile/lifecycle.hpp"

namespace velkor::mobile::status_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kStatusRec = record<MobileServerStatus>(
    "MobileServerStatus", "", field<Flag>("running", &MobileServerStatus::running),
    field<U16>("port", &MobileServerStatus::port), field<Text>("token", &MobileServerStatus::token),
    field<Opt<Text>>("lan_url", &MobileServerStatus::lan_url), field<Flag>("password_set", &MobileServerStatus::password_set),
    field<Flag>("listen_all", &MobileServerStatus::listen_all));

}  // namespace velkor::mobile::status_fields
