// memory/edit: the hub's corrections of single items. Owns editing an
// item's kind, text, tags and importance (never its scope or project) and
// forgetting an item, which makes current again what it had replaced. A
// project item's file is read back before either, so a hand edit the user
// just saved is not overwritten, and rewritten after.
#pragma once

#include "memory/memory.hpp"

#include <string_view>

namespace tessivar::records::api {
struct Patch;
}

namespace tessivar::memory {

// The item as stored after the edit. Every refusal ("not_found",
// "invalid_request") comes before any write.
MemoryResult<MemoryItem> update_item(MemoryStore& store, std::string_view id, const records::api::Patch& patch);

// Deletes the item and clears `superseded_by` on the items it had replaced,
// both or neither; returns the item as it was.
MemoryResult<MemoryItem> forget_item(MemoryStore& store, std::string_view id);

}  // namespace tessivar::memory
