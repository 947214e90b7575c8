// The import replies' codecs, instantiated once here.
#include "memory/import.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::memory::import::ImportPreview);
TESSIVAR_JSON_DEFINE(tessivar::memory::import::ImportResult);
TESSIVAR_JSON_DEFINE(tessivar::memory::import::ImportList);
TESSIVAR_JSON_DEFINE(tessivar::memory::import::UndoResult);
