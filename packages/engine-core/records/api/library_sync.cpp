/*
 * Defines the JSON instances for LibrarySyncSettings and BackupStatus.
 */
#include "records/api/library_sync.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::LibrarySyncSettings);
TESSIVAR_JSON_DEFINE(tessivar::records::api::BackupStatus);
