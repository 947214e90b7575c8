/*
 * Places the JSON definitions of an index entry and a list of them.
 */
#include "records/vault.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::SecretInfo);
TESSIVAR_JSON_DEFINE(std::vector<tessivar::records::SecretInfo>);
