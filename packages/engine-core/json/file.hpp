// json/file: a record read straight from a state file. Owns the one rule by
// which a file is unusable: missing, unreadable, not UTF-8 when it is read as
// text, or not reading as its record; callers that fall back to a default
// need nothing more.
#pragma once

#include "base/result.hpp"
#include "files/state_file.hpp"
#include "json/instances.hpp"
#include "json/value.hpp"

#include <filesystem>
#include <utility>

namespace tessivar::json {

enum class FileFault { kMissing, kUnreadable, kMalformed };

// kText: the whole file must be valid UTF-8, also where the record skips it.
enum class FileForm { kBytes, kText };

template <class T>
Result<T, FileFault> read_file(const std::filesystem::path& file, FileForm form = FileForm::kBytes) {
  auto bytes = files::read(file);
  if (!bytes) {
    if (bytes.error() == files::ReadError::kMissing) return Err(FileFault::kMissing);
    return Err(FileFault::kUnreadable);
  }
  if (form == FileForm::kText && !valid_utf8(*bytes)) return Err(FileFault::kMalformed);
  auto record = read<T>(*bytes);
  if (!record) return Err(FileFault::kMalformed);
  return std::move(*record);
}

// A store's record from its state file: the default record when the file is
// missing or unusable. A file that exists but does not read is marked, so
// the store's first save sets it aside rather than replace it unseen.
template <class T>
T read_state_file(files::StateFile& file, FileForm form = FileForm::kBytes) {
  auto bytes = file.load();  // an unreadable file is marked there
  if (!bytes) return T{};
  if (form == FileForm::kBytes || valid_utf8(*bytes)) {
    if (auto record = read<T>(*bytes)) return std::move(*record);
  }
  file.mark_unreadable();
  return T{};
}

}  // namespace tessivar::json
