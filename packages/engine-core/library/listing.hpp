// library/listing: the full listing of the library, found afresh from the
// scanned folders and the registered entries, links attached, newest first,
// kept for 3 seconds so a burst of calls costs one scan. Blocks while it
// reads files: routes call it on the blocking pool.
#pragma once

#include "library/scans.hpp"
#include "library/store.hpp"

namespace tessivar::library {

// Every item, sorted by createdAt (larger first; equal ones keep the order
// of their sources), not de-duplicated. The caller's own copy. Never fails.
Items list_items(Library& library);

// The same list shared with the cache and never changed, for the lookups
// that copy only what they keep.
Library::Listing shared_listing(Library& library);

}  // namespace tessivar::library
