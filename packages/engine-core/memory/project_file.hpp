// memory/project_file: the file system side of a project's memory file,
// <folder>/.tessivar/memory.md. Both names are opened from the folder
// without following links: a link, or anything but a folder at .tessivar
// or a regular file at memory.md, is never read through, written through or
// replaced. Writes go to a temp file renamed over memory.md, so a failed
// write never truncates what the user has.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::memory::project_file {

inline constexpr std::size_t kReadLimit = 16 * 1024 * 1024;

// The file's bytes; nothing when the folder, .tessivar or the file is
// missing, is a link or of the wrong type, cannot be read, or is larger
// than kReadLimit. Opening never waits (a FIFO is refused, not read).
std::optional<std::string> read(const std::filesystem::path& folder);

// Whether the project folder is there (a link to a folder counts: the user
// names it).
bool folder_exists(const std::filesystem::path& folder);

// Whether anything stands at .tessivar/memory.md inside a real .tessivar.
bool file_exists(const std::filesystem::path& folder);

// Creates .tessivar when missing and replaces memory.md with `text`, by way
// of the one temp name memory.md.tmp, so a write cut short (a killed
// engine) leaves at most that file, which the next write replaces. The
// caller holds the memory store's lock, so no two writes share the name.
// The error is the OS's text of the step that failed.
Status<std::string> write(const std::filesystem::path& folder, std::string_view text);

}  // namespace tessivar::memory::project_file
