/*
 * Passes a record's text to files::write and turns the reason of a failure into the sentence that
 * the caller gets back.
 */
#include "darovo/record_file.hpp"

#include "files/state_file.hpp"

namespace tessivar::darovo {

std::string could_not_save(std::string_view reason) { return "Could not save: " + std::string(reason); }

Status<std::string> write_record_file(const std::filesystem::path& file, std::string_view text) {
  auto written = files::write(file, text);
  if (!written) return Err(could_not_save(written.error()));
  return Ok{};
}

}  // namespace tessivar::darovo
