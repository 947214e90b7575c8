/*
 * Defines the JSON instances for the gateway's listener bodies, stored files and settings view.
 * The list matches the header's declarations one for one and in the same order. Types that only
 * occur inside others, such as RegistryLimits within Registry, have their own line too.
 */
#include "records/api/gateway.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::gateway::ImageBody);
TESSIVAR_JSON_DEFINE(tessivar::records::gateway::AuthRequestBody);
TESSIVAR_JSON_DEFINE(tessivar::records::gateway::TokenBody);
TESSIVAR_JSON_DEFINE(tessivar::records::gateway::SettingsFile);
TESSIVAR_JSON_DEFINE(tessivar::records::gateway::RefreshEntry);
TESSIVAR_JSON_DEFINE(tessivar::records::gateway::Grant);
TESSIVAR_JSON_DEFINE(tessivar::records::gateway::GrantsFile);
TESSIVAR_JSON_DEFINE(tessivar::records::gateway::RegistryLimits);
TESSIVAR_JSON_DEFINE(tessivar::records::gateway::RegistryApp);
TESSIVAR_JSON_DEFINE(tessivar::records::gateway::Registry);
TESSIVAR_JSON_DEFINE(tessivar::records::gateway::SignedRegistry);
TESSIVAR_JSON_DEFINE(tessivar::records::gateway::GrantRow);
TESSIVAR_JSON_DEFINE(tessivar::records::gateway::PendingRow);
TESSIVAR_JSON_DEFINE(tessivar::records::gateway::GatewayView);
