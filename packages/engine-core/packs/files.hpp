// packs/files: where each item and each file of the manifest lives on disk
// and the file-level tests and deletions on them: the side files of a
// download (".part", ".sha256"), the marker of an unpacked archive, the
// mirror rule of download addresses, the search for the runtime's server,
// and the check for the older app that shares these files. Nothing here
// hashes a file; every call blocks on the file system.
#pragma once

#include "records/packs.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::process {
struct RunningProgram;
}

namespace tessivar::packs {

using Path = std::filesystem::path;

// What an archive's extract folder holds once it was unpacked: the archive's
// digest as the manifest writes it.
inline constexpr std::string_view kMarkerName = ".tessivar-pack";
// The runtime's server lies this many folder levels below an extract folder
// at most.
inline constexpr unsigned kServerSearchDepth = 3;

// The image and video runtime every generation pack depends on.
inline constexpr std::string_view kRuntimeId = "sd-runtime";

const records::PackItem* find_item(std::span<const records::PackItem> items, std::string_view id);

Path item_dir(const records::PackItem& item);  // paths::resolve of its `dir`
// The item folder, then `subdir` when given, then the file's name.
Path file_path(const records::PackItem& item, const records::PackFile& file);
Path extract_dir(const records::PackItem& item, const records::PackFile& file);  // needs `extract`
Path part_path(const Path& target);    // "<target>.part"
Path digest_path(const Path& target);  // "<target>.sha256"

// The part file's size; 0 when it is missing or cannot be asked.
std::uint64_t part_bytes(const Path& target);
// The target has the manifest's size and its digest file names the
// manifest's digest (white space around it and ASCII case aside).
bool file_complete(const Path& target, const records::PackFile& file);
// An archive counts once its marker names its digest, whether or not the
// archive is still there; any other file when it is complete.
bool file_installed(const records::PackItem& item, const records::PackFile& file);

// The file's address after the mirror rule: TESSIVAR_PACK_MIRROR (read on
// every call) replaces the maker's release host; other hosts stay.
std::string download_url(const records::PackFile& file);

// The first regular file named as the runtime's server at or below `folder`,
// at most `depth` levels down, folders in listing order.
std::optional<Path> find_sd_server(const Path& folder, unsigned depth);

// Deletes the target and its two side files; never fails.
void remove_download(const Path& target);
// Deletes every file of the item with its side files, its pack.json when
// the item has a legacy manifest, and then the item's model folders and the
// item folder when they are empty. Extract folders stay. Never fails.
void remove_pack_files(const records::PackItem& item);

// Whether the older stand-alone app runs among `running`: a program named as
// it (ASCII case aside) that is not Shellet, whose program of the same name
// lies in a folder "tessivar shellet" or in "release/shellet".
bool old_app_running(std::span<const process::RunningProgram> running);
// The machine's processes for that check: each with its program path, or,
// when that cannot be read (another user's process), with its process name
// alone, so that it counts.
std::vector<process::RunningProgram> processes_for_old_app();
// The same over a fresh list of the machine's processes.
bool old_app_running();

}  // namespace tessivar::packs
