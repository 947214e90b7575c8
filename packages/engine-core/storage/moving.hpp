// storage/moving: the one process-wide flag that says the data folder is
// being moved. The move sets it before it stops anything and clears it when
// its work is done; starts of the local runtime and pack installs read it
// without waiting and refuse while it is set.
#pragma once

#include <atomic>

namespace tessivar::storage {

inline std::atomic<bool> moving{false};

// The refusal of every start that the flag keeps away.
inline constexpr const char* kMovingMessage =
    "Tessivar is moving its files to the new folder. Try again when it is done.";

}  // namespace tessivar::storage
