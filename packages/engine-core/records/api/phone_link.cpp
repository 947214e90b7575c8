/*
 * Defines the JSON side of the phone_link.hpp types, Phone included, which read_phone reads alone.
 */
#include "records/api/phone_link.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::Phone);
TESSIVAR_JSON_DEFINE(tessivar::records::api::PhoneLinkSettings);
TESSIVAR_JSON_DEFINE(tessivar::records::api::PendingPairing);
TESSIVAR_JSON_DEFINE(tessivar::records::api::PhoneStatus);
