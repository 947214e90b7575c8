/*
 * Defines the JSON side of the five types declared in packs.hpp, the nested VariantStatus and
 * PackStatus included.
 */
#include "records/api/packs.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::VariantStatus);
TESSIVAR_JSON_DEFINE(tessivar::records::api::PackStatus);
TESSIVAR_JSON_DEFINE(tessivar::records::api::PackList);
TESSIVAR_JSON_DEFINE(tessivar::records::api::PackListing);
TESSIVAR_JSON_DEFINE(tessivar::records::api::InstallBody);
