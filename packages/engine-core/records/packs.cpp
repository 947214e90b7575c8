/*
 * Defines the JSON conversions for the pack manifest and the saved pack state; the fields and
 * their defaults are set by the shapes in packs.hpp.
 */
#include "records/packs.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::PackFile);
TESSIVAR_JSON_DEFINE(tessivar::records::PackVariant);
TESSIVAR_JSON_DEFINE(tessivar::records::PackRequires);
TESSIVAR_JSON_DEFINE(tessivar::records::PackLicense);
TESSIVAR_JSON_DEFINE(tessivar::records::LegacyManifest);
TESSIVAR_JSON_DEFINE(tessivar::records::PackItem);
TESSIVAR_JSON_DEFINE(tessivar::records::PackManifest);
TESSIVAR_JSON_DEFINE(tessivar::records::Saved);
