// darovo/record_file: how each record file of the automation folder is read
// (text that must be UTF-8; any fault is nothing) and reaches the disk
// (pretty JSON through "<name>.tmp" and a rename, folders 0700 and files 0600
// from their creation), and the one sentence a failed write becomes.
#pragma once

#include "base/result.hpp"
#include "json/file.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::darovo {

// "Could not save: " and the reason.
std::string could_not_save(std::string_view reason);

template <class T>
std::optional<T> read_record_file(const std::filesystem::path& file) {
  auto record = json::read_file<T>(file, json::FileForm::kText);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The target is untouched unless the rename succeeds.
Status<std::string> write_record_file(const std::filesystem::path& file, std::string_view text);

}  // namespace tessivar::darovo
