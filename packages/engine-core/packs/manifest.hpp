// packs/manifest: the built-in manifest of the model packs, the image runtime
// and the tool item, compiled into the engine and read once, by the pack
// manager, at start-up.
#pragma once

#include "base/result.hpp"
#include "records/packs.hpp"

#include <string>
#include <string_view>

namespace tessivar::packs {

// The manifest as the build holds it.
std::string_view manifest_text();

// "https://<the maker's release host>/": the addresses the mirror rule moves.
std::string_view release_base();

// The variant name of a tool's files for this build: the system and the
// processor joined by "-" ("linux-x86_64").
std::string_view platform_key();

// The text read as a manifest; a failure reads "packs/manifest.json is valid: "
// and the reader's error.
Result<records::PackManifest, std::string> parse_manifest(std::string_view text);

// The built-in manifest (in a build with test hooks, the file that
// TESSIVAR_TEST_PACK_MANIFEST names, when set). A text that does not read
// ends the process with the failure logged: the build is broken.
records::PackManifest builtin_manifest();

}  // namespace tessivar::packs
